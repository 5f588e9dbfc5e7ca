// The input and output streams a handler gets, built once per thread and
// handed out again for every invocation instead of being constructed and
// destroyed each time: constructing an iostream copies the global locale
// and looks up its facets, about 1,400 instructions a pair.
//
// Invariant: every invocation starts with the state a freshly constructed
// stream over its buffers would have (formatting flags, width, precision,
// fill, tie, exception mask, locale, error state, gcount, iword/pword,
// callbacks), whatever the handler before it did to its streams.
#ifndef OZO_INTERNAL_HANDLER_STREAMS_H_
#define OZO_INTERNAL_HANDLER_STREAMS_H_

#include <istream>
#include <memory>
#include <ostream>
#include <streambuf>

namespace ozo::internal {

// The streams of one invocation: valid until the lease ends, over `input`
// and `output`, which must outlive it. When the lease ends, the callbacks
// the handler registered on them run (erase_event), as a stream's
// destruction runs them. A handler that runs another invocation in the
// same thread (an in-process test helper called from a handler) gets
// streams of its own, and so does every invocation in an executable with
// AddressSanitizer's runtime (ozo built with it or not), so that a stream
// used after its invocation is reported.
class HandlerStreams {
 public:
  HandlerStreams(std::streambuf& input, std::streambuf& output);
  ~HandlerStreams();
  HandlerStreams(const HandlerStreams&) = delete;
  HandlerStreams& operator=(const HandlerStreams&) = delete;

  std::istream& input() { return *input_; }
  std::ostream& output() { return *output_; }

 private:
  std::istream* input_;
  std::ostream* output_;
  // Nested use, a standard library whose streams cannot be checked, or an
  // executable with AddressSanitizer: streams of this lease's own, on the
  // heap so that a use after the lease is a use after free.
  std::unique_ptr<std::istream> own_input_;
  std::unique_ptr<std::ostream> own_output_;
};

}  // namespace ozo::internal

#endif  // OZO_INTERNAL_HANDLER_STREAMS_H_
