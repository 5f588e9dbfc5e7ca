// The response line, built while the handler writes its result.
#ifndef OZO_INTERNAL_RESPONSE_BUILDER_H_
#define OZO_INTERNAL_RESPONSE_BUILDER_H_

#include <cstddef>
#include <streambuf>
#include <string>
#include <string_view>

#include "ozo/client.h"

namespace ozo::internal {

// An output buffer for a handler that encodes what it is given into the
// response line as it comes, a few kilobytes at a time, so that no copy of
// the result is kept besides the line. Reused for every invocation: the
// line keeps its capacity. Reports its position (tellp); nothing else
// seeks.
class ResponseBuilder final : public std::streambuf {
 public:
  // Reserves `expectedLine` bytes for the line, which costs no memory until
  // a response uses it and spares the first large one its reallocations.
  explicit ResponseBuilder(std::size_t expectedLine = 0) { line_.reserve(expectedLine); }

  // Starts the line of the response to `requestId`; the bytes written from
  // here on are its result. `validText`: bytes known to be valid UTF-8
  // (the decoded event), which the result may be written from, as
  // `output << input.rdbuf()` writes it; what is written from them is not
  // checked again. They must stay unchanged until finish().
  void begin(std::string_view requestId, std::string_view validText = {});

  // Ends the line as encodeResponse would end `outcome`'s, whose
  // FuncResult is ignored: the bytes written since begin() are the result,
  // dropped unless outcome.Success. The line, line feed included, is valid
  // until the next begin().
  std::string_view finish(const InvokeResponse& outcome);

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* data, std::streamsize size) override;
  pos_type seekoff(off_type offset, std::ios_base::seekdir dir,
                   std::ios_base::openmode which) override;

 private:
  static constexpr std::size_t kPendingBytes = 4096;

  // Encodes the pending bytes, all of them when `whole`, else all but an
  // unfinished last character, which stays pending.
  void encodePending(bool whole);
  std::size_t pendingSize() const { return static_cast<std::size_t>(pptr() - pbase()); }
  void keepPending(std::size_t size);

  // Writes at the line's end.
  void put(std::string_view bytes);
  void putJsonString(std::string_view text);
  // Whether `piece`, which starts where a character would, lies in
  // validText_ and so starts one.
  bool isKnownValid(std::string_view piece) const;

  // The line is line_'s first end_ bytes. line_ is never shrunk, so the
  // bytes a response takes are filled in once, by the first that needs
  // them, not by every response.
  std::string line_;
  std::size_t end_ = 0;
  std::size_t idEnd_ = 0;    // length of the line up to the request id's end
  std::size_t encoded_ = 0;  // result bytes encoded into the line so far
  std::string_view validText_;
  char pending_[kPendingBytes];
};

}  // namespace ozo::internal

#endif  // OZO_INTERNAL_RESPONSE_BUILDER_H_
