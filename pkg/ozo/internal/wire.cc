// The worker's messages (wire.h): the request's fields as the grammar
// reads them, and the response as one line. The request's field table
// lists every key a request can carry; a key not in it is skipped.
#include "ozo/internal/wire.h"

#include <span>
#include <string>
#include <string_view>

#include "ozo/internal/codec/json_reader.h"
#include "ozo/internal/codec/string_encode.h"

namespace ozo::internal {

using namespace std::string_view_literals;
namespace {

// Decodes a request with `reader`, EventObject stored as eventKind says.
Error decodeRequestWith(Reader reader, InvokeRequest& out, Field::Kind eventKind, void* eventTarget) {
  // Cleared rather than replaced: a reused request keeps its capacity.
  out.RequestID.clear();
  out.AccessKeyID.clear();
  out.AccessKeySecret.clear();
  out.SecurityToken.clear();
  out.FunctionJev.clear();
  out.FunctionTimeout = 0;
  out.ClientContext.clear();
  out.EventObject.clear();
  const Field fields[] = {
      {"RequestID", Field::kString, &out.RequestID},
      {"AccessKeyID", Field::kString, &out.AccessKeyID},
      {"AccessKeySecret", Field::kString, &out.AccessKeySecret},
      {"SecurityToken", Field::kString, &out.SecurityToken},
      {"FunctionJev", Field::kString, &out.FunctionJev},
      {"FunctionTimeout", Field::kInt64, &out.FunctionTimeout},
      {"ClientContext", Field::kString, &out.ClientContext},
      {"EventObject", eventKind, eventTarget},
  };
  return reader.decodeObject(fields, "InvokeRequest");
}

}  // namespace

Error decodeRequest(std::string_view line, InvokeRequest& out) {
  return decodeRequestWith(Reader(line), out, Field::kString, &out.EventObject);
}

Error decodeRequestInPlace(std::span<char> line, InvokeRequest& out, std::span<char>& event) {
  event = {};
  InPlaceString target{&event, &out.EventObject};
  Error err = decodeRequestWith(Reader(line), out, Field::kStringInPlace, &target);
  if (!err.ok()) event = {};
  return err;
}

// Flattened: the appends of its constant texts are then inlined copies,
// not a call per text.
[[gnu::flatten]] void encodeResponse(const InvokeResponse& response, std::string& out) {
  out.reserve(out.size() + response.RequestID.size() + response.FuncResult.size() + response.FuncError.size() + 64);
  out.append("{\"RequestID\":"sv);
  appendJsonString(response.RequestID, out);
  out.append(response.Success ? ",\"Success\":true"sv : ",\"Success\":false"sv);
  if (!response.FuncResult.empty()) {
    out.append(",\"result\":"sv);
    appendJsonString(response.FuncResult, out);
  }
  if (!response.FuncError.empty()) {
    out.append(",\"error\":"sv);
    appendJsonString(response.FuncError, out);
  }
  out.append("}\n"sv);
}

}  // namespace ozo::internal
