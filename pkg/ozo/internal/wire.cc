// The worker's messages (wire.h): the request's fields as the grammar
// reads them, and the response as one line. The reader knows the keys of
// request_fields.h; a key not among them is skipped.
#include "ozo/internal/wire.h"

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "ozo/internal/codec/json_reader.h"
#include "ozo/internal/codec/string_encode.h"
#include "ozo/internal/request_fields.h"

namespace ozo::internal {

using namespace std::string_view_literals;
namespace {

constexpr std::size_t kEventField = requestFieldIndex(&InvokeRequest::EventObject);
static_assert(kEventField < kRequestFieldCount);

// The reader's entry for row I of `out`. EventObject's is stored as
// eventKind says: how the runtime and the tests take the event differs.
template <std::size_t I>
Field readerField(InvokeRequest& out, Field::Kind eventKind, void* eventTarget) {
  constexpr RequestField field = kRequestFields[I];
  if constexpr (I == kEventField) {
    return {field.key, eventKind, eventTarget};
  } else if constexpr (field.isText()) {
    return {field.key, Field::kString, &(out.*field.text)};
  } else {
    return {field.key, Field::kInt64, &(out.*field.number)};
  }
}

template <std::size_t... I>
std::array<Field, kRequestFieldCount> readerFields(InvokeRequest& out, Field::Kind eventKind, void* eventTarget,
                                                   std::index_sequence<I...>) {
  return {readerField<I>(out, eventKind, eventTarget)...};
}

// Cleared rather than replaced: a reused request keeps its capacity.
void clearRequest(InvokeRequest& out) {
  forEachRequestField([&](auto i) {
    constexpr RequestField field = kRequestFields[i];
    if constexpr (field.isText()) {
      (out.*field.text).clear();
    } else {
      out.*field.number = 0;
    }
  });
}

// Decodes a request with `reader`, EventObject stored as eventKind says.
Error decodeRequestWith(Reader reader, InvokeRequest& out, Field::Kind eventKind, void* eventTarget) {
  clearRequest(out);
  const std::array<Field, kRequestFieldCount> fields =
      readerFields(out, eventKind, eventTarget, std::make_index_sequence<kRequestFieldCount>());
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
