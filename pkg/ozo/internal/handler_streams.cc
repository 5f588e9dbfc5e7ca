// Reused handler streams (handler_streams.h). Resetting costs a few reads
// of a stream's state and two copies of a locale handle; only a stream the
// handler changed is reset field by field, from a pristine one (copyfmt).
// What a fresh stream has beyond the public accessors (iword/pword slots,
// callbacks, gcount) is read from libstdc++'s members; with another
// standard library every invocation gets new streams, as before.
//
// Under AddressSanitizer every invocation gets streams of its own on the
// heap, freed when it ends: a handler that keeps a reference to a stream
// and uses it in a later invocation is then reported as a use after free,
// where a reused stream would silently write into the later invocation's
// result. That holds when only the function's own code is built with it
// and ozo is not (an installed ozo): its runtime is then found at run time.
#include "ozo/internal/handler_streams.h"

#include <ios>
#include <istream>
#include <locale>
#include <memory>
#include <ostream>
#include <streambuf>
#include <type_traits>

#include "ozo/internal/asan.h"

#if defined(__GLIBCXX__) && !defined(OZO_UNDER_ASAN)
#define OZO_REUSE_HANDLER_STREAMS 1
#endif

namespace ozo::internal {
namespace {

#ifdef OZO_REUSE_HANDLER_STREAMS
// Defined by AddressSanitizer's runtime, which is linked into the
// executable when any of its code is built with it; weakly referenced, so
// null without it.
extern "C" [[gnu::weak]] void __asan_init();

bool addressSanitizerLinked() { return &__asan_init != nullptr; }

// A stream built once, with what it keeps of its past in reach.
template <typename Stream>
class Reused final : public Stream {
 public:
  Reused() : Stream(nullptr) {}

  // Whether the handler used iword, pword or register_callback.
  bool extrasTouched() const {
    if (this->_M_callbacks != nullptr || this->_M_word != this->_M_local_word) return true;
    for (const auto& word : this->_M_local_word) {
      if (word._M_pword != nullptr || word._M_iword != 0) return true;
    }
    return false;
  }

  // What destroying a stream does to what the handler attached to it: its
  // callbacks get erase_event (now, before the invocation's end marker,
  // not during the next invocation) and its iword/pword slots are gone.
  void dropExtras(const std::ios& pristine) {
    if (extrasTouched()) this->copyfmt(pristine);
  }

  // The state a stream constructed over `buffer` now would have.
  void startFresh(const std::ios& pristine, std::streambuf& buffer) {
    constexpr std::ios_base::fmtflags kFresh = std::ios_base::skipws | std::ios_base::dec;
    if (this->flags() != kFresh || this->width() != 0 || this->precision() != 6 || this->fill() != ' ' ||
        this->tie() != nullptr || this->exceptions() != std::ios_base::goodbit || extrasTouched()) {
      this->copyfmt(pristine);
    }
    // The global locale as it is now, as a new stream takes it.
    const std::locale global;
    if (this->getloc() != global) this->imbue(global);
    if constexpr (std::is_base_of_v<std::istream, Stream>) this->_M_gcount = 0;
    this->rdbuf(&buffer);  // and the error state cleared
  }
};

struct ThreadStreams {
  std::ios pristine{nullptr};
  Reused<std::istream> input;
  Reused<std::ostream> output;
  bool busy = false;
};

ThreadStreams& threadStreams() {
  thread_local ThreadStreams streams;
  return streams;
}
#endif

}  // namespace

HandlerStreams::HandlerStreams(std::streambuf& input, std::streambuf& output) {
#ifdef OZO_REUSE_HANDLER_STREAMS
  ThreadStreams& streams = threadStreams();
  if (!streams.busy && !addressSanitizerLinked()) {
    streams.busy = true;
    streams.input.startFresh(streams.pristine, input);
    streams.output.startFresh(streams.pristine, output);
    input_ = &streams.input;
    output_ = &streams.output;
    return;
  }
#endif
  own_input_ = std::make_unique<std::istream>(&input);
  own_output_ = std::make_unique<std::ostream>(&output);
  input_ = own_input_.get();
  output_ = own_output_.get();
}

HandlerStreams::~HandlerStreams() {
#ifdef OZO_REUSE_HANDLER_STREAMS
  if (own_output_ != nullptr) return;  // streams of this lease's own
  ThreadStreams& streams = threadStreams();
  // The mask goes first, or what follows could throw.
  streams.input.exceptions(std::ios_base::goodbit);
  streams.output.exceptions(std::ios_base::goodbit);
  streams.input.dropExtras(streams.pristine);
  streams.output.dropExtras(streams.pristine);
  // No buffer of a finished invocation stays in reach.
  streams.input.rdbuf(nullptr);
  streams.output.rdbuf(nullptr);
  streams.busy = false;
#endif
}

}  // namespace ozo::internal
