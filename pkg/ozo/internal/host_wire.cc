// The host's messages (host_wire.h), over the same grammar and string
// encoder as the worker's.
#include "ozo/internal/host_wire.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "ozo/internal/codec/json_reader.h"
#include "ozo/internal/codec/string_encode.h"

namespace ozo::internal {

using namespace std::string_view_literals;
namespace {

// The longest value, -9223372036854775808, takes 20 characters, so the 24-byte buffer fits every
// input and `ec` needs no check. to_chars writes no terminating null, hence the append by range.
void appendInt(std::int64_t v, std::string& out) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

}  // namespace

Error decodeResponse(std::string_view line, InvokeResponse& out) {
  // ResponseBuilder leaves out "result" or "error" when there is none, so without this reset a
  // reused `out` could show an earlier response's text.
  out.RequestID.clear();
  out.Success = false;
  out.FuncResult.clear();
  out.FuncError.clear();
  // Each kind must match the type its pointer refers to, and the spellings, mixed case included,
  // must match the keys ResponseBuilder writes.
  const Field fields[] = {
      {"RequestID", Field::kString, &out.RequestID},
      {"Success", Field::kBool, &out.Success},
      {"result", Field::kString, &out.FuncResult},
      {"error", Field::kString, &out.FuncError},
  };
  return Reader(line).decodeObject(fields, "InvokeResponse");
}

void encodeRequest(const InvokeRequest& request, std::string& out) {
  // An estimate that spares reallocations, not a bound: keys, punctuation, quotes and the longest
  // timeout take 166 of the 256 bytes, and escaping can outgrow the rest.
  out.reserve(out.size() + request.RequestID.size() + request.AccessKeyID.size() + request.AccessKeySecret.size() +
              request.SecurityToken.size() + request.FunctionJev.size() + request.ClientContext.size() +
              request.EventObject.size() + 256);
  out.append("{\"RequestID\":"sv);
  appendJsonString(request.RequestID, out);
  out.append(",\"AccessKeyID\":"sv);
  appendJsonString(request.AccessKeyID, out);
  out.append(",\"AccessKeySecret\":"sv);
  appendJsonString(request.AccessKeySecret, out);
  out.append(",\"SecurityToken\":"sv);
  appendJsonString(request.SecurityToken, out);
  out.append(",\"FunctionJev\":"sv);
  appendJsonString(request.FunctionJev, out);
  out.append(",\"FunctionTimeout\":"sv);
  // Written bare, as a JSON number, unlike the other fields.
  appendInt(request.FunctionTimeout, out);
  out.append(",\"ClientContext\":"sv);
  appendJsonString(request.ClientContext, out);
  out.append(",\"EventObject\":"sv);
  appendJsonString(request.EventObject, out);
  out.append("}\n"sv);
}

}  // namespace ozo::internal
