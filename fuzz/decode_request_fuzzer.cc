// Any bytes as a request line: the decoder must fail cleanly or succeed, and
// what it accepts must survive the host's encoder unchanged. The same bytes
// go through the response decoder, which shares the reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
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
  if (ozo::internal::decodeRequest(input, request).ok()) {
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
