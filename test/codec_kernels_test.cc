// The codec's kernels against each other: every level this processor has,
// and each level's own kernel whole, must write and read exactly the bytes
// the portable kernel does; the dispatch must run the kernels each level's
// composition names, check every instruction set they are built for, and
// choose as OZO_SIMD_LIMIT says.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ozo/internal/codec/kernels.h"
#include "ozo/internal/utf8.h"
#include "ozo/internal/wire.h"
#include "test/support/kernel_levels.h"
#include "test/support/random_text.h"

namespace ozo::internal {
namespace {

std::vector<std::string_view> split(std::string_view list) {
  std::vector<std::string_view> names;
  while (!list.empty()) {
    const std::size_t comma = std::min(list.find(','), list.size());
    names.push_back(list.substr(0, comma));
    list.remove_prefix(std::min(comma + 1, list.size()));
  }
  return names;
}

// Which kernel each operation of each level runs, by name, lowest level
// first: a change to a level's composition changes this table too.
struct Composition {
  std::string_view level, validate, scan, decode, encode;
};
constexpr Composition kCompositions[] = {
    {"portable", "portable", "portable", "portable", "portable"},
#if defined(__x86_64__)
    {"sse2", "sse2", "sse2", "sse2", "sse2"},
    {"avx2", "avx2", "avx2", "avx2", "avx2"},
    // The AVX-512 kernel's decoder measured at least as fast as the AVX2
    // kernel's on every case, its other operations slower on some
    // (bench/README.md).
    {"avx512", "avx2", "avx2", "avx512", "avx2"},
#endif
};

TEST(CodecDispatchTest, EachLevelRunsTheKernelsItsCompositionNames) {
  const std::span<const Level> levels = allLevels();
  ASSERT_EQ(levels.size(), std::size(kCompositions));
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const Level& level = levels[i];
    const Composition& want = kCompositions[i];
    SCOPED_TRACE(want.level);
    EXPECT_EQ(level.name, want.level);
    EXPECT_EQ(level.kernel->name, want.level);
    EXPECT_EQ(level.operations.validate->name, want.validate);
    EXPECT_EQ(level.operations.scan->name, want.scan);
    EXPECT_EQ(level.operations.decode->name, want.decode);
    EXPECT_EQ(level.operations.encode->name, want.encode);
    // And the table the dispatch hands out runs exactly those.
    const Kernels* k = kernelsFor(level.name);
    if (k == nullptr) continue;
    EXPECT_EQ(k->name, level.name);
    const Operations& o = level.operations;
    EXPECT_EQ(k->validUtf8, o.validate->validUtf8);
    EXPECT_EQ(k->validUtf8ScanString, o.validate->validUtf8ScanString);
    EXPECT_EQ(k->scanString, o.scan->scanString);
    EXPECT_EQ(k->scanStringAscii, o.scan->scanStringAscii);
    EXPECT_EQ(k->decodeValid, o.decode->decodeValid);
    EXPECT_EQ(k->encodeValid, o.encode->encodeValid);
    EXPECT_EQ(k->encodeAny, o.encode->encodeAny);
  }
}

// The instruction sets each kernel's target regions name.
struct KernelTargets {
  std::string_view kernel, targets;
};
constexpr KernelTargets kKernelTargets[] = {
    {"portable", ""},
#if defined(__x86_64__)
    {"sse2", ""},
    {"avx2", OZO_AVX2_TARGET "," OZO_AVX2_BMI2_TARGET},
    {"avx512", OZO_AVX512_TARGET},
#endif
};

TEST(CodecDispatchTest, EachLevelChecksEveryInstructionSetOfTheKernelsItRuns) {
  for (const Level& level : allLevels()) {
    SCOPED_TRACE(level.name);
    const Operations& o = level.operations;
    for (const Kernels* kernel : {level.kernel, o.validate, o.scan, o.decode, o.encode}) {
      const auto* targets = std::find_if(std::begin(kKernelTargets), std::end(kKernelTargets),
                                         [kernel](const KernelTargets& t) { return t.kernel == kernel->name; });
      ASSERT_NE(targets, std::end(kKernelTargets)) << kernel->name << " has no row of targets";
      for (std::string_view feature : split(targets->targets)) {
        EXPECT_TRUE(std::any_of(level.required.begin(), level.required.end(),
                                [feature](const Feature& f) { return f.name == feature; }))
            << feature << " is built for in " << kernel->name << " but never checked";
      }
    }
  }
}

TEST(CodecDispatchTest, TheCapChoosesTheBestLevelPresentAtOrBelowIt) {
  ASSERT_NE(kernelsFor("portable"), nullptr);
#if defined(__x86_64__)
  EXPECT_NE(kernelsFor("sse2"), nullptr);
#endif
  // The best present at or below each level, and the best of all.
  std::vector<std::pair<std::string_view, const Kernels*>> best_below;
  const Kernels* best = nullptr;
  for (const Level& level : allLevels()) {
    if (const Kernels* k = kernelsFor(level.name)) best = k;
    best_below.emplace_back(level.name, best);
  }
  EXPECT_EQ(&kernelsUnder(nullptr), best);
  EXPECT_EQ(&kernelsUnder(""), best);
  for (const auto& [name, want] : best_below) {
    SCOPED_TRACE(name);
    EXPECT_EQ(&kernelsUnder(std::string(name).c_str()), want);
  }
  // A cap that names no level of this architecture: the lowest.
  for (const char* unknown : {"AVX2", "avx", "avx2 ", "neon", "none", "max"}) {
    SCOPED_TRACE(unknown);
    EXPECT_EQ(kernelsUnder(unknown).name, "portable");
  }
  EXPECT_EQ(&kernels(), &kernelsUnder(std::getenv("OZO_SIMD_LIMIT")));
}

using test::comparedKernels;
using test::portableKernels;
using test::UsingKernels;

// Text of every kind, at lengths around every block size and long runs:
// plain, escape-dense, markup, multi-byte and broken UTF-8.
std::vector<std::string> generatedTexts() {
  std::mt19937 rng(15);
  std::vector<std::string> texts;
  for (std::size_t len = 0; len < 300; ++len) texts.push_back(test::randomText(rng, len));
  const std::string runs[] = {"a", "\"", "\\", "<p>&amp;", "\xC3\xA9", "\xE4\xB8\xAD", "\xE2\x80\xA8", "\x01", "\xFF"};
  for (const std::string& run : runs) {
    for (std::size_t len : {15u, 31u, 63u, 64u, 65u, 127u, 129u, 1000u, 5000u}) {
      std::string text;
      while (text.size() < len) text += run;
      texts.push_back(text);
      // The same run broken by other text at a random place.
      const std::string salt = test::randomText(rng, 1 + rng() % 8);
      texts.push_back(text.substr(0, rng() % (text.size() + 1)) + salt + text);
    }
  }
  for (int i = 0; i < 200; ++i) texts.push_back(test::randomText(rng, 500 + rng() % 4000));
  // Escaped JSON and markup in every density, blocks of one kind next to
  // blocks of the other, groups of 8 with more escapes than a spread
  // takes, and now and then a byte that no spread takes (a control byte,
  // a line separator, other UTF-8, an invalid byte), at any place: long
  // enough for the room to grow while they are spread.
  const std::vector<std::vector<std::string>> alphabets = {
      {"a", "abcdefgh", " ", "\"", "\\"},
      {"\"", "\\", "\"\\\"", "x"},
      {"a", "abcdefgh", " ", "<", ">", "&", "</", "&amp;", "<p id=a>"},
      {"<", ">", "&", "<>&<>", "x"},
      {"a", "abcdefgh", "\"", "\\", "<", ">", "&"},
      {"abcdefghijklmnopqrstuvwxyz0123456789", "\"", "<"},
      {"<>&<>", "\"", "\\", "&&&", "a"},
      // Pretty-printed JSON: tabs, line feeds and carriage returns among
      // the quotes.
      {"\n\t\t\"", "\": ", "\\", "abc", "\t", "\r\n", "<"},
  };
  // Control bytes with the low nibble of '\t', '\n' or '\r' too, and
  // invalid bytes with it.
  const std::string breaks[] = {
      "\n",   "\x01", "\xE2\x80\xA8",       "\xE2\x82\xAC", "\xC3\xA9", "\xFF", "\xF0\x9F\x98\x80", "\x19", "\x1A",
      "\x1D", "\x0C", std::string(1, '\0'), "\x89",         "\x8A",     "\x8D"};
  // One byte to escape, or one sequence, in a long plain run, at every
  // lane of the wide blocks plain text is copied in.
  std::vector<std::string> singles = {
      "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x82\xAC", "\x7F", "\xFF", "\"", "\\", "<", ">", "&"};
  for (int c = 0; c < 0x20; ++c) singles.emplace_back(1, static_cast<char>(c));
  for (const std::string& single : singles) {
    for (std::size_t at = 60; at < 200; ++at) texts.push_back(std::string(at, 'p') + single + std::string(90, 'q'));
  }
  // Every byte that ends no string, then one that does, at every lane: a
  // scan that takes a byte for one sharing a nibble with a stop stops early.
  std::string no_stops;
  for (int c = 0x20; c < 0x100; ++c) {
    if (c != '"' && c != '\\') no_stops += static_cast<char>(c);
  }
  for (std::size_t at = 0; at < 64; ++at) texts.push_back(std::string(at, 'p') + no_stops + "\"");
  // A stop, then sequences across the next blocks' boundaries: the check
  // that goes on after the stop continues from the block the stop was in.
  std::string han;
  while (han.size() < 120) han += "\xE4\xB8\xAD";
  for (std::size_t at = 0; at < 128; ++at) texts.push_back(std::string(at, 'p') + "\"" + han);
  // 32-byte blocks of each kind the wide spreads tell apart, in every
  // order of three after one or two that start a run of them, so that each
  // two are taken together and apart: one kind or both, a plain block
  // beside one with escapes, two plain ones, a group of 8 with more markup
  // than a spread takes, both kinds in a block, a byte no spread takes (a
  // control byte, a line separator, an invalid byte), other UTF-8, and one
  // escape only; then an end of a few lengths.
  const std::string backslashed = "\"ab\\cd\"ef\ngh\"ij\\kl\"mn\top\"qrstuv\r";
  const std::string markup = "<p>a&b<c>d&e</f>g<h>i&j<k>l&m</n";
  const std::string plain = "abcdefghijklmnopqrstuvwxyz012345";
  const auto with = [](std::string block, std::size_t at, const std::string& bytes) {
    return block.replace(at, bytes.size(), bytes);
  };
  const std::string blocks[] = {backslashed,
                                markup,
                                plain,
                                "<><><abcdefghijklmnopqrstuvwxyz0",
                                "\"<\\>&\"ab<c\\d>e&f\"g<h\\i>j&k\"lmnop",
                                with(backslashed, 20, "\x01"),
                                with(backslashed, 20, "\xE2\x80\xA8"),
                                with(backslashed, 20, "\xFF"),
                                with(markup, 20, "\xC3\xA9"),
                                with(plain, 15, "\"")};
  const std::string starts[] = {backslashed, markup, backslashed + backslashed, markup + markup};
  const std::string ends[] = {"", "xyz", plain + "ab\"cd"};
  std::size_t order = 0;
  for (const std::string& start : starts) {
    for (const std::string& a : blocks) {
      for (const std::string& b : blocks) {
        for (const std::string& c : blocks) texts.push_back(start + a + b + c + ends[order++ % std::size(ends)]);
      }
    }
  }
  // Prose: one escape in a block now and then, in texts long enough for the
  // 32-byte blocks to take them to their end, lines of every length; and a
  // block of one escape at a text's start, where the room grows first, in
  // 32 bytes the spreads do not take (a control byte after it).
  for (std::size_t line = 20; line < 100; line += 3) {
    std::string prose;
    while (prose.size() < 2000) prose += std::string(line, 'w') + (prose.size() % 3 == 0 ? "\n" : "\"");
    texts.push_back(prose);
  }
  for (std::size_t quote = 0; quote < 16; ++quote) {
    for (std::size_t control = 16; control < 32; control += 5) {
      texts.push_back(std::string(quote, 'a') + "\"" + std::string(control - quote - 1, 'a') + "\x01" +
                      std::string(300, 'b'));
    }
  }
  // Each kind of byte to escape, and sequences beyond ASCII, at every lane
  // of a 64-byte block that starts at the text's first escape, among
  // escapes of another kind or none, and the text's end at every lane of
  // its last block: blocks of one escape, of two-character escapes only,
  // of \u00XX escapes next to others whose output runs past 64 bytes, and
  // separators at a block's last bytes and the text's.
  const std::string pieces[] = {"\n", "\"", "<", std::string(1, '\0'), "\xE2\x80\xA8", "\xE2\x82\xAC", "\xFF"};
  const std::string fills[] = {"x", "\t\"a", "<\x01&b>\\"};
  for (const std::string& piece : pieces) {
    for (const std::string& fill : fills) {
      for (std::size_t lane = 0; lane < 64; ++lane) {
        std::string text = "\"";
        while (text.size() < 1 + lane) text += fill;
        text.resize(1 + lane);
        text += piece;
        while (text.size() < 1 + 64 + lane % 3 * 64 + lane) text += fill;
        text.resize(1 + 64 + lane % 3 * 64 + lane);
        texts.push_back(text + piece);
      }
    }
  }
  for (const std::vector<std::string>& alphabet : alphabets) {
    for (int i = 0; i < 40; ++i) {
      const std::size_t len = i < 20 ? 16 + rng() % 200 : 1000 + rng() % 6000;
      std::string text;
      while (text.size() < len) {
        text += rng() % 64 == 0 && i % 4 != 0 ? breaks[rng() % std::size(breaks)] : alphabet[rng() % alphabet.size()];
      }
      texts.push_back(text);
    }
  }
  return texts;
}

// Bodies of JSON strings as a sender might write them: raw text and every
// kind of escape, surrogate pairs and lone halves, and now and then an
// escape that is malformed or a raw control byte (a decoding error).
std::string randomJsonBody(std::mt19937& rng, std::size_t len, bool errors) {
  static const std::string pieces[] = {"a",
                                       "abcdefghijklmnop",
                                       " ",
                                       "\\\"",
                                       "\\\\",
                                       "\\/",
                                       "\\n",
                                       "\\t",
                                       "\\b",
                                       "\\f",
                                       "\\r",
                                       "\\u003c",
                                       "\\u003E",
                                       "\\u0026",
                                       "\\u00e9",
                                       "\\u4e2d",
                                       "\\u2028",
                                       "\\ud83d\\ude00",
                                       "\\ud83d",
                                       "\\ude00",
                                       "\\uDBFF\\uDFFF",
                                       "\xC3\xA9",
                                       "\xE4\xB8\xAD",
                                       "\xF0\x9F\x98\x80",
                                       "<",
                                       ">",
                                       "&",
                                       "\\u0000",
                                       "\\u001f",
                                       "\\u007F"};
  static const std::string broken[] = {"\\x", "\\u12", "\\u00g0", "\x01", "\\", "\\U0041"};
  std::string s;
  while (s.size() < len) {
    if (errors && rng() % 500 == 0) {
      s += broken[rng() % std::size(broken)];
    } else {
      s += pieces[rng() % std::size(pieces)];
    }
  }
  return s;
}

std::vector<std::string> generatedLines() {
  std::mt19937 rng(17);
  std::vector<std::string> lines;
  const auto line = [](const std::string& event) {
    return "{\"RequestID\":\"id \\\"1\\\"\",\"ClientContext\":\"" + std::string("ctx\\n") + "\",\"EventObject\":\"" +
           event + "\"}";
  };
  for (std::size_t len = 0; len < 200; ++len) lines.push_back(line(randomJsonBody(rng, len, false)));
  for (int i = 0; i < 300; ++i) {
    lines.push_back(line(randomJsonBody(rng, rng() % 3000, i % 3 == 0)));
  }
  // Runs of escapes that the vector kernels decode a block at a time. A
  // block loop starts at a run's first escape, so plain text of every
  // length up to a 64-byte block after it puts the rest at every lane:
  // escapes straddle blocks and a backslash falls in each block's last
  // byte. The runs go on past an end in each line, which is plain text,
  // an error, or a raw control byte.
  const std::string escape_runs[] = {
      "\\\"ab\\\\",                              // \" and \\, as escaped JSON sends them
      "\\\\\\\"",                                // backslash runs of odd and even length
      "\\\"x\\/",                                // \/ too
      "\\u003cp\\u003E",                         // markup
      "\\u0026amp; \\u003c",                     // markup and plain text
      "\\u003c\\\"\\\\\\n",                      // markup and other escapes in one block
      "\\n\\t\\t\\\"key\\\": \\\"a value\\\",",  // pretty-printed JSON
      // An escaped backslash before a \u escape's text, then a block of
      // markup only.
      "\\u003c\\\\u0041 \\u003cb\\u003e, and plain text after it",
      // Markup as this encoder writes it, dense and sparse, and the other
      // characters HTML-safe encoders send as \u escapes.
      "\\u003cb\\u003e\\u0026\\u0027",
      "\\u003c/p\\u003e and \\u0026amp; in a longer stretch of plain text",
      // \u escapes that differ from markup's in one digit, or are markup
      // in upper case, among markup: one kind in each run, so that a block
      // that missed the difference would take it.
      "\\u003c\\u0023\\u003C\\u0033\\u0065\\u003e\\u00263",
      "\\u003e\\u002c\\u0036",
      "\\u003c\\u013c",
      "\\u003e\\u103e",
      "\\u003c\\x003e",
      // Markup among escaped quotes and backslashes, as in attributes.
      "\\u003ca href=\\\"x\\\"\\u003e\\\\",
      // Escaped backslashes and slashes, no quote: a '"' after them ends
      // the string.
      "\\\\a\\/b",
      // Pretty-printed JSON with every two-character escape, escaped
      // backslashes before letters, and \u escapes among them.
      "\\n\\t\\t\\\"path\\\": \\\"C:\\\\new\\\\table\\\",",
      "\\r\\n\\b\\f\\/\\\"x\\\"\\t",
      "\\n\\t\\u00e9\\t\\\"q\\\": \\\"\\u003c\\\"",
      "\\n\\t\\u003c\\\"k\\\": \\\"v\\u0026\\\",",
      // Escaped JSON with line breaks and an escaped slash now and then.
      "\\\"key\\\": \\\"C:\\\\dir\\\\file\\\", \\\"url\\\": \\\"a\\/b\\\"\\n",
      // Text beyond ASCII as encoders that keep their output ASCII write
      // it: accented letters in words, whole words of another script, in
      // both cases of hex digits, with line breaks, quotes, ASCII written
      // as \u escapes, and surrogate pairs and lone halves among them.
      "caf\\u00e9 na\\u00EFve r\\u00e9sum\\u00e9 ",
      "\\u4e2d\\u6587\\u5B57\\u20ac\\u0800\\u07ff\\uffff\\u0080",
      "\\u00c9t\\u00e9\\r\\n\\\"\\u00e0\\\" \\u0041\\u007f\\\\",
      "\\u00e9\\ud83d\\ude00\\ud800\\udc00\\u00e9\\udbff\\udfff\\u00e9\\udc00x\\u00e9\\ud800\\u0041",
      // Whole words of another script, decoded four escapes at a time
      // where four in a row have one UTF-8 length: the bounds of each
      // length, a surrogate, ASCII or another length among four, a digit
      // that is none.
      "\\u043f\\u0440\\u0438\\u0432\\u0435\\u0442 \\u0080\\u07ff\\u07FF\\u0100",
      "\\u4e2d\\u6587\\u5b57\\u7b26\\ud7ff\\ue000\\u0800\\uffff\\u4E2D\\uFFFE\\u6587",
      "\\u4e2d\\u6587\\u5b57\\ud800\\u4e2d\\u6587\\u0041\\u5b57\\u4e2d\\u043f\\u6587\\u5b57",
      "\\u4e2d\\u6587\\u5b57\\u4e2g",
      "\\u043f\\u0440\\u0438\\u04\\u0432",
      "\\u043f\\u0440\\u0800\\u0432",
      "\\u043f\\u007f\\u0438\\u0432",
      "\\u043f\\u0440\\u0438\\u0432\\u0435\\n0442\\u0438\\u0432",
  };
  // The last: a \u escape whose digits are control bytes, which only
  // the check of '"' and control bytes stops.
  const std::string run_ends[] = {"tail", "\\x", "\x01", "\\u00g0", "\"", "\\u00" + std::string(2, '\0')};
  for (const std::string& run : escape_runs) {
    for (std::size_t shift = 0; shift < 70; ++shift) {
      std::string rest;
      while (rest.size() < 300) rest += run;
      lines.push_back(line(run + std::string(shift, 'a') + rest + run_ends[shift % std::size(run_ends)] + rest));
    }
  }
  // Prose: two-character escapes far apart, the plain text after one
  // decoded in blocks that take such an escape too. The next one falls at
  // every lane of the blocks after it, a block's last byte included, and
  // each escape after that ends such blocks or goes on with them.
  const std::string lone_escapes[] = {"\\n", "\\t", "\\/", "\\r\\n", "\\\"", "\\u0041", "\\\\", "\\b"};
  for (std::size_t shift = 0; shift < 70; ++shift) {
    std::string body = "a line\\n" + std::string(17 + shift, 'b');
    for (const std::string& escape : lone_escapes) body += escape + std::string(40 + shift % 7, 'c');
    lines.push_back(line(body + "\\n" + std::string(shift, 'd')));
  }
  // Long prose: past 32 line feeds the output trails the input by a block,
  // and the rest of a block after its escape is stored from where it is
  // read; the escapes at every lane there.
  const std::string letters = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (std::size_t shift = 0; shift < 32; ++shift) {
    std::string body = "\\n";
    for (std::size_t k = 0; k < 60; ++k) body += letters.substr(k % 3, 33 + (shift + 7 * k) % 29) + "\\n";
    lines.push_back(line(body));
  }
  // Escapes far apart, of each kind the wide blocks take: the blocks of
  // plain text between them are stored whole, at every lane, after a
  // backslash that ends a block too.
  const std::string sparse_escapes[] = {"\\\"", "\\\\", "\\/", "\\u003c", "\\u0026amp;", "\\n\\t", "\\r\\n"};
  for (const std::string& escape : sparse_escapes) {
    for (std::size_t shift = 0; shift < 64; ++shift) {
      std::string body = escape + escape;
      for (std::size_t k = 0; k < 12; ++k) {
        body += std::string(64 + (shift + 37 * k) % 140, 'p') + escape;
        if (k % 3 == 0) body += escape;
      }
      lines.push_back(line(body));
    }
  }
  // Blocks dense with \u escapes beyond ASCII, or with line feeds and
  // tabs, and in them at every lane of a 64-byte block (counted from the
  // first escape, where the blocks start): a surrogate pair, a lone half
  // of one, a pair's halves apart, an escape that is malformed, '"', a
  // control byte, a character of each UTF-8 length and a two-character
  // escape.
  const std::string dense[] = {"\\u00e9", "\\u4e2d", "\\ud83d\\ude00", "\\u0041x", "ab\\n\\t", "\\u00e9\\r\\n"};
  const std::string probes[] = {"\\ud83d\\ude00", "\\ud83d", "\\ude00", "\\ud83dx\\ude00", "\\u12g4", "\"",
                                "\x01",         "\\u4e2d",    "\\u07ff", "\\u0080", "\\n"};
  for (const std::string& fill : dense) {
    for (const std::string& probe : probes) {
      for (std::size_t lane = 0; lane < 64; ++lane) {
        std::string body;
        while (body.size() + fill.size() <= 64 + lane) body += fill;
        body.append(64 + lane - body.size(), 'a');
        body += probe;
        while (body.size() < 400) body += fill;
        lines.push_back(line(body));
      }
    }
  }
  // Invalid UTF-8 in the event, decoded where replacements take room.
  std::mt19937 text_rng(19);
  for (int i = 0; i < 100; ++i) {
    std::string event;
    for (const char c : test::randomText(text_rng, rng() % 600)) {
      if (c == '"' || c == '\\') {
        event += '\\';
        event += c;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        event += "\\n";
      } else {
        event += c;
      }
    }
    lines.push_back(line(event));
  }
  return lines;
}

struct Outcome {
  std::string encoded;
  bool valid = false;
  std::string decoded;  // the request's fields, or the error
  std::string decoded_in_place;
};

std::string describe(const Error& err, const InvokeRequest& r) {
  if (!err.ok()) return "error: " + err.message();
  return r.RequestID + '|' + r.ClientContext + '|' + r.EventObject;
}

TEST(CodecKernelsTest, EveryLevelEncodesAsThePortableOne) {
  const std::vector<std::string> texts = generatedTexts();
  std::vector<std::string> expected;
  {
    const UsingKernels portable(portableKernels());
    for (const std::string& text : texts) {
      std::string out = "prefix";
      appendJsonString(text, out);
      expected.push_back(out);
    }
  }
  for (const auto& [name, k] : comparedKernels()) {
    SCOPED_TRACE(name);
    const UsingKernels use(*k);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      SCOPED_TRACE(::testing::PrintToString(texts[i]));
      std::string out = "prefix";
      appendJsonString(texts[i], out);
      ASSERT_EQ(out, expected[i]);
      // Followed by bytes a spread takes, not to be read as the text's.
      const std::string followed = texts[i] + std::string(64, '"');
      std::string out_of_view = "prefix";
      appendJsonString(std::string_view(followed).substr(0, texts[i].size()), out_of_view);
      ASSERT_EQ(out_of_view, expected[i]);
      ASSERT_EQ(isValidUtf8(texts[i]), isValidUtf8Portable(texts[i]));
      const Byte* begin = reinterpret_cast<const Byte*>(texts[i].data());
      const Byte* end = begin + texts[i].size();
      const Byte* stop = nullptr;
      ASSERT_EQ(k->validUtf8ScanString(begin, end, stop), isValidUtf8Portable(texts[i]));
      const Kernels& portable = portableKernels();
      ASSERT_EQ(stop - begin, portable.scanString(begin, end) - begin);
      ASSERT_EQ(k->scanString(begin, end) - begin, portable.scanString(begin, end) - begin);
      ASSERT_EQ(k->scanStringAscii(begin, end) - begin, portable.scanStringAscii(begin, end) - begin);
    }
  }
}

TEST(CodecKernelsTest, EveryLevelDecodesAsThePortableOne) {
  const std::vector<std::string> lines = generatedLines();
  const auto decodeAll = [&lines] {
    std::vector<std::string> out;
    for (const std::string& line : lines) {
      InvokeRequest request;
      // In a buffer of the line's exact size, so that a read past it shows
      // (with AddressSanitizer).
      const std::vector<char> exact(line.begin(), line.end());
      out.push_back(describe(decodeRequest(std::string_view(exact.data(), exact.size()), request), request));
      std::string copy = line;
      std::span<char> event;
      InvokeRequest in_place;
      const Error err = decodeRequestInPlace(copy, in_place, event);
      in_place.EventObject.assign(event.data(), event.size());
      out.push_back(describe(err, in_place));
    }
    return out;
  };
  std::vector<std::string> expected;
  {
    const UsingKernels portable(portableKernels());
    expected = decodeAll();
  }
  // The lines must reach both outcomes, or the comparison shows little.
  EXPECT_NE(
      std::count_if(expected.begin(), expected.end(), [](const std::string& s) { return s.starts_with("error: "); }),
      0);
  for (const auto& [name, k] : comparedKernels()) {
    SCOPED_TRACE(name);
    const UsingKernels use(*k);
    const std::vector<std::string> got = decodeAll();
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(::testing::PrintToString(lines[i / 2]));
      ASSERT_EQ(got[i], expected[i]);
    }
  }
}

}  // namespace
}  // namespace ozo::internal
