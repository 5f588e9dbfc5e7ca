#include "bench/simdjson_decode.h"

#include <simdjson.h>

#include "ozo/internal/request_fields.h"

namespace ozo::bench {
namespace {

namespace od = simdjson::ondemand;

// The request's field named exactly `key`, or null.
const internal::RequestField* requestField(std::string_view key) {
  for (const internal::RequestField& field : internal::kRequestFields) {
    if (field.key == key) return &field;
  }
  return nullptr;
}

}  // namespace

std::size_t simdjsonPadding() { return simdjson::SIMDJSON_PADDING; }

// The kernels this file's inline on-demand code was compiled for; the
// library's own builtin_implementation() answers for the library instead.
#define OZO_STRINGIFY_EXPANDED(x) OZO_STRINGIFY(x)
// Two levels are needed because # does not expand its argument: used directly, it would give the
// macro's name, not its value.
#define OZO_STRINGIFY(x) #x

std::string simdjsonImplementations() {
  return std::string("on-demand builtin=") + OZO_STRINGIFY_EXPANDED(SIMDJSON_BUILTIN_IMPLEMENTATION) +
         ", active=" + std::string(simdjson::get_active_implementation()->name());
}

bool simdjsonDecodeRequest(std::string_view line, std::size_t capacity, InvokeRequest& out) {
  static od::parser parser;
  od::document doc;
  if (parser.iterate(line.data(), line.size(), capacity).get(doc) != simdjson::SUCCESS) return false;
  od::object object;
  if (doc.get_object().get(object) != simdjson::SUCCESS) return false;
  for (auto member : object) {
    od::field field;
    if (std::move(member).get(field) != simdjson::SUCCESS) return false;
    std::string_view key;
    if (field.unescaped_key().get(key) != simdjson::SUCCESS) return false;
    const internal::RequestField* known = requestField(key);
    if (known == nullptr) continue;
    if (!known->isText()) {
      if (field.value().get_int64().get(out.*known->number) != simdjson::SUCCESS) return false;
    } else {
      std::string_view text;
      if (field.value().get_string().get(text) != simdjson::SUCCESS) return false;
      (out.*known->text).assign(text);
    }
  }
  // Past the last token: nothing trails the object.
  return doc.current_location().error() == simdjson::OUT_OF_BOUNDS;
}

}  // namespace ozo::bench
