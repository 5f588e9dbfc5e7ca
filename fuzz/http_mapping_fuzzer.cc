// Any bytes as what --http-events and --cloudevents parse: a function's
// event and result, a structured CloudEvent's body, and binary-mode header
// fields (the input's lines, split at their first ':'). Whatever is
// accepted must map to something well formed: an event that the library
// reads back as the request it describes, attributes that are one JSON
// object whose members are each given once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ozo/http.h"
#include "ozo/internal/codec/json_reader.h"
#include "tools/ozo-invoke/cloudevents.h"
#include "tools/ozo-invoke/http_events.h"

namespace {

void checkAttributes(const std::string& attributes) {
  std::vector<ozo::internal::Member> members;
  if (!ozo::internal::Reader(attributes).decodeMembers(members, "attributes").ok()) std::abort();
  std::set<std::string> names;
  for (const auto& member : members) {
    if (!names.insert(member.key).second) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)ozo::ParseHttpRequest(input);
  (void)ozo::invoke::httpResponseFromResult(input);

  std::vector<ozo::invoke::FieldView> fields;
  for (std::string_view rest = input; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) fields.push_back({line.substr(0, colon), line.substr(colon + 1)});
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  const ozo::invoke::RequestView binary{"POST", "/p", "q=1", fields, input};
  if (auto event = ozo::invoke::cloudEventFromRequest(binary); event.ok()) checkAttributes(event->attributes);

  const ozo::invoke::FieldView structuredType[] = {{"content-type", "application/cloudevents+json"}};
  const ozo::invoke::RequestView structured{"POST", "/", "", structuredType, input};
  if (auto event = ozo::invoke::cloudEventFromRequest(structured); event.ok()) checkAttributes(event->attributes);

  // The event describing the request reads back as that request, but for
  // bytes of header values that are not UTF-8 (replaced).
  const std::string described = ozo::invoke::httpEventFromRequest(binary);
  ozo::Result<ozo::HttpRequest> parsed = ozo::ParseHttpRequest(described);
  if (!parsed.ok() || parsed->method != "POST" || parsed->path != "/p" || parsed->query != "q=1" ||
      parsed->body != input) {
    std::abort();
  }
  return 0;
}
