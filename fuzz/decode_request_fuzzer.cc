// Any bytes as a request line: the decoder must fail cleanly or succeed, and
// what it accepts must survive the host's encoder unchanged. The runtime's
// in-place decoder must agree with it on every line and write nothing
// outside the line. The same bytes go through the response decoder, which
// shares the reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "ozo/internal/wire.h"

namespace {

using ozo::InvokeRequest;
using ozo::InvokeResponse;

bool sameRequest(const InvokeRequest& a, const InvokeRequest& b) {
  return a.RequestID == b.RequestID && a.AccessKeyID == b.AccessKeyID &&
         a.AccessKeySecret == b.AccessKeySecret && a.SecurityToken == b.SecurityToken &&
         a.FunctionJev == b.FunctionJev && a.FunctionTimeout == b.FunctionTimeout &&
         a.ClientContext == b.ClientContext && a.EventObject == b.EventObject;
}

bool sameResponse(const InvokeResponse& a, const InvokeResponse& b) {
  return a.RequestID == b.RequestID && a.Success == b.Success &&
         a.FuncResult == b.FuncResult && a.FuncError == b.FuncError;
}

// The encoders end lines with a line feed; the decoders take lines without.
std::string_view line(const std::string& encoded) {
  if (encoded.empty() || encoded.back() != '\n') std::abort();
  return std::string_view(encoded).substr(0, encoded.size() - 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  InvokeRequest request;
  const ozo::Error err = ozo::internal::decodeRequest(input, request);

  // The line between guard bytes, as the reader's buffer holds other
  // requests around it.
  const std::string guard = "\"\\\n";
  std::string framed = guard + std::string(input) + guard;
  InvokeRequest inPlace;
  std::span<char> event;
  const ozo::Error inPlaceErr = ozo::internal::decodeRequestInPlace(
      std::span<char>(framed.data() + guard.size(), size), inPlace, event);
  if (err.code() != inPlaceErr.code() || err.message() != inPlaceErr.message()) std::abort();
  if (framed.compare(0, guard.size(), guard) != 0 ||
      framed.compare(guard.size() + size, guard.size(), guard) != 0) {
    std::abort();
  }
  if (err.ok()) {
    inPlace.EventObject.assign(event.data(), event.size());
    if (!sameRequest(request, inPlace)) std::abort();
  }

  if (err.ok()) {
    std::string encoded;
    ozo::internal::encodeRequest(request, encoded);
    InvokeRequest again;
    if (!ozo::internal::decodeRequest(line(encoded), again).ok()) std::abort();
    if (!sameRequest(request, again)) std::abort();
  }

  InvokeResponse response;
  if (ozo::internal::decodeResponse(input, response).ok()) {
    std::string encoded;
    ozo::internal::encodeResponse(response, encoded);
    InvokeResponse again;
    if (!ozo::internal::decodeResponse(line(encoded), again).ok()) std::abort();
    if (!sameResponse(response, again)) std::abort();
  }
  return 0;
}
