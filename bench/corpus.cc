#include "bench/corpus.h"

#include <random>

#include "ozo/internal/host_wire.h"
#include "ozo/internal/wire.h"

namespace ozo::bench {
namespace {

using Rng = std::mt19937_64;

std::size_t below(Rng& rng, std::size_t n) { return static_cast<std::size_t>(rng() % n); }

void appendUtf8(std::uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string word(Rng& rng) {
  std::string w;
  const std::size_t n = 1 + below(rng, 10);
  for (std::size_t i = 0; i < n; ++i) w += static_cast<char>('a' + below(rng, 26));
  if (below(rng, 8) == 0) w[0] = static_cast<char>(w[0] - 'a' + 'A');
  return w;
}

void appendAscii(Rng& rng, std::string& out) {
  static constexpr std::string_view kPunctuation = ".,;:!?-()/0123456789";
  out += word(rng);
  out += below(rng, 6) == 0 ? kPunctuation[below(rng, kPunctuation.size())] : ' ';
}

// One member of a JSON document; string values hold escapes of their own.
void appendJson(Rng& rng, std::string& out) {
  out += below(rng, 4) == 0 ? "{\"" : ",\"";
  out += word(rng);
  out += "\":";
  switch (below(rng, 4)) {
    case 0: out += std::to_string(rng() % 100000); break;
    case 1: out += "[1,\"" + word(rng) + "\",true,null]"; break;
    case 2: out += "\"C:\\\\" + word(rng) + "\\\\" + word(rng) + "\""; break;
    default: out += "\"" + word(rng) + " \\\"" + word(rng) + "\\\" " + word(rng) + "\""; break;
  }
  if (below(rng, 4) == 0) out += '}';
}

// Two-, three- and four-byte characters from several scripts, and spaces.
void appendUtf8Text(Rng& rng, std::string& out) {
  switch (below(rng, 5)) {
    case 0: appendUtf8(0x00C0 + static_cast<std::uint32_t>(below(rng, 0x800 - 0xC0)), out); break;
    case 1: appendUtf8(0x4E00 + static_cast<std::uint32_t>(below(rng, 0x5200)), out); break;
    case 2: appendUtf8(0x0900 + static_cast<std::uint32_t>(below(rng, 0x1000)), out); break;
    case 3: appendUtf8(0x1F300 + static_cast<std::uint32_t>(below(rng, 0x700)), out); break;
    default: out += below(rng, 2) == 0 ? ' ' : static_cast<char>('a' + below(rng, 26)); break;
  }
}

void appendMarkup(Rng& rng, std::string& out) {
  switch (below(rng, 4)) {
    case 0: out += "<p id=" + word(rng) + ">"; break;
    case 1: out += "</" + word(rng) + ">"; break;
    case 2: out += " &amp; " + word(rng) + " &lt;" + word(rng) + "&gt; "; break;
    default: out += word(rng) + ' ' + word(rng) + ' '; break;
  }
}

// A small object as JSON.stringify(value, null, "\t") writes it: members on
// lines of their own, indented by tabs, one of them at times an object.
void appendPretty(Rng& rng, std::string& out) {
  const auto member = [&](int depth) {
    out += '\n';
    out.append(static_cast<std::size_t>(depth), '\t');
    out += '"' + word(rng) + "\": ";
    switch (below(rng, 3)) {
      case 0: out += std::to_string(rng() % 100000); break;
      case 1: out += below(rng, 2) == 0 ? "true" : "null"; break;
      default: out += '"' + word(rng) + ' ' + word(rng) + '"'; break;
    }
  };
  out += '{';
  const std::size_t members = 1 + below(rng, 4);
  for (std::size_t i = 0; i < members; ++i) {
    if (i != 0) out += ',';
    if (below(rng, 4) == 0) {
      out += "\n\t\"" + word(rng) + "\": {";
      member(2);
      out += ",";
      member(2);
      out += "\n\t}";
    } else {
      member(1);
    }
  }
  out += "\n}\n";
}

// A line of words, 60 to 80 bytes with its line feed.
void appendProse(Rng& rng, std::string& out) {
  const std::size_t length = 59 + below(rng, 21);
  std::string line;
  while (line.size() < length) appendAscii(rng, line);
  line.resize(length);
  out += line;
  out += '\n';
}

// Never ends inside a multi-byte character.
void cutAtCharacter(std::string& text, std::size_t size) {
  if (text.size() <= size) return;
  while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) --size;
  text.resize(size);
}

std::string alphanumeric(Rng& rng, std::size_t n) {
  static constexpr std::string_view kChars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += kChars[below(rng, kChars.size())];
  return s;
}

}  // namespace

std::string_view kindName(EventKind kind) {
  switch (kind) {
    case EventKind::kAscii: return "ascii";
    case EventKind::kJson: return "json";
    case EventKind::kUtf8: return "utf8";
    case EventKind::kMarkup: return "markup";
    case EventKind::kPretty: return "pretty";
    case EventKind::kProse: return "prose";
  }
  return "?";
}

std::string makeEvent(EventKind kind, std::size_t size, std::uint64_t seed) {
  Rng rng(seed * 4 + static_cast<std::uint64_t>(kind));
  std::string text;
  text.reserve(size + 64);
  while (text.size() < size) {
    switch (kind) {
      case EventKind::kAscii: appendAscii(rng, text); break;
      case EventKind::kJson: appendJson(rng, text); break;
      case EventKind::kUtf8: appendUtf8Text(rng, text); break;
      case EventKind::kMarkup: appendMarkup(rng, text); break;
      case EventKind::kPretty: appendPretty(rng, text); break;
      case EventKind::kProse: appendProse(rng, text); break;
    }
  }
  cutAtCharacter(text, size);
  return text;
}

std::string makeLargestEvent(EventKind kind, std::uint64_t seed, std::string (*encode)(const InvokeRequest&)) {
  const std::string full = makeEvent(kind, kMaxLineBytes, seed);
  const auto fits = [&](std::size_t size) {
    std::string event = full;
    cutAtCharacter(event, size);
    return encode(makeRequest(std::move(event), seed)).size() <= kMaxLineBytes;
  };
  std::size_t lo = 0;
  std::size_t hi = full.size();
  while (lo < hi) {
    const std::size_t mid = (lo + hi + 1) / 2;
    if (fits(mid)) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  std::string event = full;
  cutAtCharacter(event, lo);
  return event;
}

InvokeRequest makeRequest(std::string event, std::uint64_t seed) {
  Rng rng(seed ^ 0x9E3779B97F4A7C15ULL);
  InvokeRequest request;
  request.RequestID = alphanumeric(rng, 8) + "-" + alphanumeric(rng, 4) + "-" + alphanumeric(rng, 12);
  request.AccessKeyID = "AKID" + alphanumeric(rng, 16);
  request.AccessKeySecret = alphanumeric(rng, 40);
  request.SecurityToken = alphanumeric(rng, 256);
  request.FunctionJev = "jev-bench";
  request.FunctionTimeout = 30;
  request.ClientContext = R"({"client":{"app":"bench","build":"1.0"},"env":{"region":"local"}})";
  request.EventObject = std::move(event);
  return request;
}

std::string encodeLine(const InvokeRequest& request) {
  std::string line;
  internal::encodeRequest(request, line);
  line.pop_back();
  return line;
}

std::string escapeBeyondAscii(std::string_view json) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto appendEscape = [](std::uint32_t unit, std::string& out) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kDigits[unit >> shift & 0xF];
  };
  std::string out;
  out.reserve(json.size() * 2);
  for (std::size_t i = 0; i < json.size();) {
    const auto lead = static_cast<unsigned char>(json[i]);
    if (lead < 0x80) {
      out += json[i++];
      continue;
    }
    const std::size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    std::uint32_t cp = lead & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(json[i + k]) & 0x3F);
    i += n;
    if (cp < 0x10000) {
      appendEscape(cp, out);
    } else {
      appendEscape(0xD800 + ((cp - 0x10000) >> 10), out);
      appendEscape(0xDC00 + ((cp - 0x10000) & 0x3FF), out);
    }
  }
  return out;
}

std::string encodeLineAsciiOnly(const InvokeRequest& request) { return escapeBeyondAscii(encodeLine(request)); }

}  // namespace ozo::bench
