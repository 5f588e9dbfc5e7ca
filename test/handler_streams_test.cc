// The handler's streams are reused from one invocation to the next, so
// whatever a handler does to their state must be gone by the next one:
// each invocation sees exactly what freshly constructed streams show.
#include <gtest/gtest.h>

#include <functional>
#include <ios>
#include <istream>
#include <locale>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "ozo/testing.h"

namespace ozo {
namespace {

// Indices beyond the slots a stream keeps in place, and one within.
const int kNearWord = std::ios_base::xalloc();
// Twenty further xalloc calls put this index at least twenty past kNearWord, far enough that the
// stream has to allocate storage for it. A reset that clears only the words held in place would
// miss it.
const int kFarWord = [] {
  int index = 0;
  for (int i = 0; i < 20; ++i) index = std::ios_base::xalloc();
  return index;
}();

// The count is global because a stream callback is a plain function pointer that carries only an
// int. It is never reset, so describe compares the values before and after its own imbue.
int gImbueCallbacks = 0;
// Streams also call this for erase and copyfmt events, which describe's copyfmt and the end of a
// stream set off, so only imbue events count.
void countImbue(std::ios_base::event event, std::ios_base&, int) {
  if (event == std::ios_base::imbue_event) ++gImbueCallbacks;
}

// Groups thousands with '\'' and shows true as "yes".
struct Punct : std::numpunct<char> {
  char do_thousands_sep() const override { return '\''; }
  // The string holds the byte value 3, not the digit '3': groups of three, so 1234567 prints as
  // 1'234'567.
  std::string do_grouping() const override { return "\3"; }
  std::string do_truename() const override { return "yes"; }
};

// Everything a fresh stream's state decides, then what it formats and
// reads; leaves no change behind but the words it reads and the imbue.
std::string describe(std::istream& in, std::ostream& out) {
  // The report is built in a stream of its own, so its layout does not depend on the state being
  // described.
  std::ostringstream d;
  const auto state = [&d](std::ios& s, const char* name) {
    // The tie and the pword are reduced to set or not set, because addresses could not be compared
    // between runs. Reading an iword nobody has set yields 0.
    d << name << ": flags " << s.flags() << " width " << s.width() << " precision " << s.precision() << " fill "
      << static_cast<int>(s.fill()) << " tie " << (s.tie() != nullptr) << " exceptions " << s.exceptions() << " state "
      << s.rdstate() << " locale " << s.getloc().name() << " grouping "
      << std::use_facet<std::numpunct<char>>(s.getloc()).grouping().size() << " words " << s.iword(kNearWord) << ','
      << s.iword(kFarWord) << ',' << (s.pword(kFarWord) != nullptr) << '\n';
  };
  // The state is recorded before anything is read, because the extraction below changes it.
  state(in, "in");
  state(out, "out");
  d << "gcount " << in.gcount() << '\n';
  const int before = gImbueCallbacks;
  // Imbuing the locale the stream already has changes nothing but runs its callbacks: a fresh
  // stream adds 0, a leftover countImbue adds 1.
  out.imbue(out.getloc());
  d << "callbacks " << gImbueCallbacks - before << '\n';
  int number = 0;
  std::string word;
  in >> number >> word;
  // Fresh streams read 42 and "abc" and end with eofbit. A leftover oct would read 42 as 34, and a
  // leftover noskipws would fail at the space.
  d << "read " << number << ' ' << word << ' ' << in.rdstate() << '\n';
  std::ostringstream sample;
  // copyfmt brings over flags, precision, fill and locale but not the error state, so the
  // formatting is sampled without writing to out. Fresh streams give "1234567 3.14159 1 255".
  sample.copyfmt(out);
  sample << 1234567 << ' ' << 3.14159265 << ' ' << true << ' ' << 255;
  d << "formats " << sample.str() << '\n';
  return d.str();
}

TEST(HandlerStreamsTest, WhatAHandlerDoesToItsStreamsIsGoneByTheNextInvocation) {
  const std::string kEvent = "42 abc";
  std::string fresh;
  {
    std::istringstream in(kEvent);
    std::ostringstream out;
    fresh = describe(in, out);
  }
  struct Case {
    const char* change;
    std::function<void(std::istream&, std::ostream&)> apply;
  };
  // Static, so that a lambda without captures can name it.
  static int pointee = 0;
  const Case cases[] = {
      {"formatting flags",
       [](std::istream& in, std::ostream& out) {
         out << std::hex << std::uppercase << std::showbase << std::boolalpha << std::fixed << std::left;
         in >> std::noskipws >> std::oct;
       }},
      {"width, fill and precision",
       [](std::istream& in, std::ostream& out) {
         out.width(12);
         out.fill('*');
         out.precision(2);
         in.width(3);
       }},
      {"error state and gcount",
       [](std::istream& in, std::ostream& out) {
         char bytes[4];
         // Leaves a gcount of 3 and a read position past "42 ", both of which the next invocation
         // must not inherit.
         in.read(bytes, 3);
         in.setstate(std::ios_base::failbit | std::ios_base::eofbit);
         out.setstate(std::ios_base::badbit);
       }},
      {"exception mask",
       [](std::istream& in, std::ostream& out) {
         in.exceptions(std::ios_base::badbit);
         out.exceptions(std::ios_base::failbit | std::ios_base::badbit);
       }},
      {"locale",
       [](std::istream& in, std::ostream& out) {
         // The locale owns the facet and deletes it with its last copy.
         const std::locale punct(std::locale::classic(), new Punct);
         out.imbue(punct);
         in.imbue(punct);
       }},
      {"tie",
       [](std::istream& in, std::ostream& out) {
         // A leftover tie would make reads from in flush out.
         in.tie(&out);
         out.tie(&out);
       }},
      {"iword, pword and callbacks",
       [](std::istream& in, std::ostream& out) {
         out.iword(kNearWord) = 7;
         out.iword(kFarWord) = 9;
         out.pword(kFarWord) = &pointee;
         in.iword(kNearWord) = 5;
         // The stream interface has no call that removes a single callback.
         out.register_callback(countImbue, 0);
         in.register_callback(countImbue, 0);
       }},
      {"all of it, then an exception",
       [](std::istream& in, std::ostream& out) {
         out << std::hex << std::showpos;
         out.fill('#');
         out.imbue(std::locale(std::locale::classic(), new Punct));
         out.exceptions(std::ios_base::badbit);
         out.iword(kFarWord) = 1;
         in.setstate(std::ios_base::failbit);
         // Leaves the handler by an exception, so the streams must be restored on that path as
         // well.
         throw std::runtime_error("after changing everything");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    TestInvocation invocation;
    invocation.event = kEvent;
    (void)InvokeForTest(
        [&c](std::istream& in, std::ostream& out, const InvokeContext&) -> Error {
          c.apply(in, out);
          return {};
        },
        invocation);
    const InvokeResponse next = InvokeForTest(
        [](std::istream& in, std::ostream& out, const InvokeContext&) -> Error {
          // The description is complete before the handler's own output goes to out.
          const std::string seen = describe(in, out);
          out << seen;
          return {};
        },
        invocation);
    ASSERT_TRUE(next.Success) << next.FuncError;
    EXPECT_EQ(next.FuncResult, fresh);
  }
}

// A handler that runs another invocation (an in-process test helper called
// from a handler) gets streams of its own, and its own stay as they were.
TEST(HandlerStreamsTest, AnInvocationInsideAHandlerGetsStreamsOfItsOwn) {
  TestInvocation outer;
  outer.event = "1 outer";
  const InvokeResponse response = InvokeForTest(
      [](std::istream& in, std::ostream& out, const InvokeContext&) -> Error {
        out << std::hex;
        TestInvocation inner;
        inner.event = "2 inner";
        const InvokeResponse nested = InvokeForTest(
            [&out](std::istream& inner_in, std::ostream& inner_out, const InvokeContext&) -> Error {
              // Comparing addresses shows whether the busy stream itself was lent a second time.
              if (&inner_out == &out) return Error("the outer stream was handed out again");
              int n = 0;
              inner_in >> n;
              // Prints 32 in decimal. Had the outer hex carried over, it would print 20.
              inner_out << n * 16;
              return {};
            },
            inner);
        int n = 0;
        in >> n;
        // The outer stream still formats in hex, so 255 gives "ff", and its input still starts at
        // 1 after the nested run.
        out << 255 << ' ' << n << ' ' << nested.FuncResult;
        return {};
      },
      outer);
  ASSERT_TRUE(response.Success) << response.FuncError;
  EXPECT_EQ(response.FuncResult, "ff 1 32");
}

}  // namespace
}  // namespace ozo
