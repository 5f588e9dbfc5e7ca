// The host's messages (host_wire.h), over the same grammar and string
// encoder as the worker's; the request's keys are request_fields.h's.
#include "ozo/internal/host_wire.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ozo/internal/codec/json_reader.h"
#include "ozo/internal/codec/string_encode.h"
#include "ozo/internal/request_fields.h"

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

// What comes before row I's value: `{"RequestID":` for the first,
// `,"AccessKeyID":` and so on after it, spelled out at compile time so
// each is one copy of a constant.
template <std::size_t I>
constexpr std::array<char, kRequestFields[I].key.size() + 4> keyPrefix() {
  constexpr std::string_view key = kRequestFields[I].key;
  std::array<char, key.size() + 4> text{};
  text[0] = I == 0 ? '{' : ',';
  text[1] = '"';
  std::copy(key.begin(), key.end(), text.begin() + 2);
  text[key.size() + 2] = '"';
  text[key.size() + 3] = ':';
  return text;
}
template <std::size_t I>
constexpr std::array kKeyPrefix = keyPrefix<I>();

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
  std::size_t textBytes = 0;
  forEachRequestField([&](auto i) {
    constexpr RequestField field = kRequestFields[i];
    if constexpr (field.isText()) textBytes += (request.*field.text).size();
  });
  out.reserve(out.size() + textBytes + 256);
  forEachRequestField([&](auto i) {
    constexpr RequestField field = kRequestFields[i];
    constexpr auto& prefix = kKeyPrefix<i>;
    out.append(prefix.data(), prefix.size());
    if constexpr (field.isText()) {
      appendJsonString(request.*field.text, out);
    } else {
      appendInt(request.*field.number, out);
    }
  });
  out.append("}\n"sv);
}

}  // namespace ozo::internal
