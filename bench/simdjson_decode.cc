/*
 * Decodes a request line in one forward pass over its JSON object, taking keys in whatever order
 * they arrive. FunctionTimeout is read as an integer, and stringField picks the destination of the
 * other known keys. The first parse or type error returns false, with fields already decoded left
 * in the output.
 */
#include "bench/simdjson_decode.h"

#include <simdjson.h>

namespace ozo::bench {
namespace {

namespace od = simdjson::ondemand;

// A null result marks an unknown key; the caller leaves its value unread and the iteration steps
// over it.
std::string* stringField(std::string_view key, InvokeRequest& out) {
  if (key == "RequestID") return &out.RequestID;
  if (key == "AccessKeyID") return &out.AccessKeyID;
  if (key == "AccessKeySecret") return &out.AccessKeySecret;
  if (key == "SecurityToken") return &out.SecurityToken;
  if (key == "FunctionJev") return &out.FunctionJev;
  if (key == "ClientContext") return &out.ClientContext;
  if (key == "EventObject") return &out.EventObject;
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
  // Reused across calls to keep its buffers, so calls must not overlap between threads.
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
    if (key == "FunctionTimeout") {
      if (field.value().get_int64().get(out.FunctionTimeout) != simdjson::SUCCESS) return false;
    } else if (std::string* target = stringField(key, out); target != nullptr) {
      std::string_view text;
      if (field.value().get_string().get(text) != simdjson::SUCCESS) return false;
      // Copied because the view points into the parser's buffer, which the next call overwrites.
      target->assign(text);
    }
  }
  // Past the last token: nothing trails the object.
  return doc.current_location().error() == simdjson::OUT_OF_BOUNDS;
}

}  // namespace ozo::bench
