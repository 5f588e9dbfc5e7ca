// Reused handler streams (handler_streams.h). Resetting costs a few reads
// of a stream's state and two copies of a locale handle; only a stream the
// handler changed is reset field by field, from a pristine one (copyfmt).
// What a fresh stream has beyond the public accessors (iword/pword slots,
// callbacks, gcount) is read from libstdc++'s members; with another
// standard library every invocation gets new streams, as before.
#include "ozo/internal/handler_streams.h"

#include <ios>
#include <istream>
#include <locale>
#include <ostream>
#include <streambuf>
#include <type_traits>

namespace ozo::internal {
namespace {

#if defined(__GLIBCXX__)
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
#if defined(__GLIBCXX__)
  ThreadStreams& streams = threadStreams();
  if (!streams.busy) {
    streams.busy = true;
    reused_ = true;
    streams.input.startFresh(streams.pristine, input);
    streams.output.startFresh(streams.pristine, output);
    input_ = &streams.input;
    output_ = &streams.output;
    return;
  }
#endif
  input_ = &own_input_.emplace(&input);
  output_ = &own_output_.emplace(&output);
}

HandlerStreams::~HandlerStreams() {
#if defined(__GLIBCXX__)
  if (!reused_) return;
  ThreadStreams& streams = threadStreams();
  // No buffer of a finished invocation stays in reach; the mask goes
  // first, or the state that setting no buffer sets could throw.
  streams.input.exceptions(std::ios_base::goodbit);
  streams.output.exceptions(std::ios_base::goodbit);
  streams.input.rdbuf(nullptr);
  streams.output.rdbuf(nullptr);
  streams.busy = false;
#endif
}

}  // namespace ozo::internal
