// The CloudEvents HTTP binding's binary and structured modes (cloudevents.h),
// on the runtime's JSON codec. Every attribute is checked against the
// naming rule and given at most once, so the attributes object a handler
// reads never holds a member twice.
#include "tools/ozo-invoke/cloudevents.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ozo/internal/base64.h"
#include "ozo/internal/codec/json_reader.h"
#include "ozo/internal/codec/string_encode.h"
#include "ozo/internal/http_fields.h"
#include "ozo/internal/utf8.h"

namespace ozo::invoke {
namespace {

constexpr std::string_view kRequired[] = {"specversion", "id", "source", "type"};
constexpr std::string_view kHeaderPrefix = "ce-";

Error refused(std::string message) { return Error("CloudEvent: " + std::move(message), ErrorCode::kDecode); }

// The media type of a Content-Type value: before any parameter, trimmed,
// in lower case.
std::string mediaType(std::string_view contentType) {
  std::string_view type = contentType.substr(0, contentType.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  std::string lower(type);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return lower;
}

bool isJsonMediaType(std::string_view type) {
  return type.empty() || type == "application/json" || type == "text/json" || type.ends_with("+json");
}

// Attribute names are lower-case ASCII letters and digits.
bool isAttributeName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(),
                                      [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A ce-* value percent-decoded. A '%' that starts no escape is kept as
// it is: senders that do not encode (the JavaScript SDK among them) send
// a plain '%' too.
std::string percentDecode(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const int high = value[i] == '%' && i + 2 < value.size() ? hexValue(value[i + 1]) : -1;
    const int low = high >= 0 ? hexValue(value[i + 2]) : -1;
    if (low < 0) {
      out += value[i];
      continue;
    }
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// What a header value may carry as it is: printable ASCII but space,
// '"' and '%'; everything else is percent-encoded.
std::string percentEncode(std::string_view value) {
  const auto plain = [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c > 0x20 && c < 0x7F && c != '"' && c != '%';
  };
  if (std::all_of(value.begin(), value.end(), plain)) return std::string(value);
  std::string out;
  out.reserve(value.size());
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (plain(ch)) {
      out += ch;
    } else {
      out += '%';
      out += "0123456789ABCDEF"[c >> 4];
      out += "0123456789ABCDEF"[c & 0xF];
    }
  }
  return out;
}

// The attributes gathered so far: names and their JSON values, each name
// once.
class Attributes {
 public:
  // Adds `name` with `json` as its value; fails for a bad or repeated name.
  Error add(std::string name, std::string json) {
    if (!isAttributeName(name)) return refused("attribute name \"" + name + "\" is not lower-case letters and digits");
    if (find(name) != nullptr) return refused("attribute " + name + " is given twice");
    members_.emplace_back(std::move(name), std::move(json));
    return {};
  }
  Error addString(std::string name, std::string_view value) {
    std::string json;
    internal::appendJsonString(value, json);
    return add(std::move(name), std::move(json));
  }

  // The JSON value of `name`, or null.
  const std::string* find(std::string_view name) const {
    for (const auto& [key, json] : members_) {
      if (key == name) return &json;
    }
    return nullptr;
  }

  // The required attributes are there, and specversion is 1.0; a missing
  // one is named with where it is given in the mode (`binary` or not).
  Error checkRequired(bool binary) const {
    for (const std::string_view name : kRequired) {
      const std::string* json = find(name);
      if (json == nullptr || *json == "\"\"") {
        const std::string where =
            binary ? " (header ce-" + std::string(name) + ")" : " (member \"" + std::string(name) + "\")";
        return refused("the required attribute " + std::string(name) + " is missing" + where);
      }
      if (json->front() != '"') return refused("attribute " + std::string(name) + " is not a string: " + *json);
    }
    if (const std::string& version = *find("specversion"); version != "\"1.0\"") {
      return refused("specversion " + version + " is not \"1.0\"");
    }
    return {};
  }

  std::string object() const {
    std::size_t size = 2;
    for (const auto& [key, value] : members_) size += key.size() + value.size() + 4;
    std::string json;
    json.reserve(size);
    json += '{';
    for (const auto& [key, value] : members_) {
      if (json.size() > 1) json += ',';
      // Names are lower-case letters and digits: nothing to escape.
      json += '"';
      json += key;
      json += "\":";
      json += value;
    }
    json += '}';
    return json;
  }

 private:
  std::vector<std::pair<std::string, std::string>> members_;
};

// The event for data and attributes. An event is text (the wire carries it
// as a JSON string, each byte that is not UTF-8 replaced): data that is
// not is sent as its base64, which the attribute datacontentencoding
// "base64" says.
Result<CloudEvent> withTextData(std::string data, Attributes& attributes) {
  if (!internal::isValidUtf8(data)) {
    std::string encoded;
    internal::appendBase64(data, encoded);
    data = std::move(encoded);
    if (Error error = attributes.addString("datacontentencoding", "base64"); !error.ok()) return error;
  }
  return CloudEvent{std::move(data), attributes.object()};
}

const FieldView* findField(const RequestView& request, std::string_view name) {
  for (const FieldView& field : request.fields) {
    if (internal::equalsIgnoringCase(field.name, name)) return &field;
  }
  return nullptr;
}

Result<CloudEvent> binaryEvent(const RequestView& request) {
  Attributes attributes;
  for (const FieldView& field : request.fields) {
    if (field.name.size() <= kHeaderPrefix.size() ||
        !internal::equalsIgnoringCase(field.name.substr(0, kHeaderPrefix.size()), kHeaderPrefix)) {
      continue;
    }
    std::string name(field.name.substr(kHeaderPrefix.size()));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    // Most values have neither escapes nor bytes beyond ASCII.
    const bool escaped = field.value.find('%') != std::string_view::npos;
    const std::string decoded = escaped ? percentDecode(field.value) : std::string();
    const std::string_view value = escaped ? std::string_view(decoded) : field.value;
    if (!isAscii(value) && !internal::isValidUtf8(value)) {
      return refused("header " + std::string(field.name) + " is not UTF-8 once percent-decoded");
    }
    if (Error error = attributes.addString(std::move(name), value); !error.ok()) return error;
  }
  if (const FieldView* type = findField(request, "content-type")) {
    if (Error error = attributes.addString("datacontenttype", type->value); !error.ok()) return error;
  }
  if (Error error = attributes.checkRequired(true); !error.ok()) return error;
  return withTextData(std::string(request.body), attributes);
}

Result<CloudEvent> structuredEvent(const RequestView& request) {
  std::vector<internal::Member> members;
  if (Error error = internal::Reader(request.body).decodeMembers(members, "CloudEvent"); !error.ok()) {
    return refused("the structured event is not a JSON object: " + error.message());
  }
  Attributes attributes;
  const internal::Member* data = nullptr;
  const internal::Member* data64 = nullptr;
  std::string declared;  // datacontenttype's media type
  for (const internal::Member& member : members) {
    if (member.key == "data" || member.key == "data_base64") {
      const internal::Member*& slot = member.key == "data" ? data : data64;
      if (slot != nullptr) return refused("member " + member.key + " is given twice");
      slot = &member;
      continue;
    }
    std::string json;
    if (member.string) {
      if (member.key == "datacontenttype") declared = mediaType(member.value);
      internal::appendJsonString(member.value, json);
    } else if (member.value == "null") {
      continue;  // a null attribute is an absent one
    } else if (member.value.front() == '{' || member.value.front() == '[') {
      return refused("attribute " + member.key + " is not a string, number or boolean");
    } else {
      json = member.value;
    }
    if (Error error = attributes.add(member.key, std::move(json)); !error.ok()) return error;
  }
  if (Error error = attributes.checkRequired(false); !error.ok()) return error;
  if (data != nullptr && data64 != nullptr) return refused("both data and data_base64 are given");
  CloudEvent event;
  if (data64 != nullptr) {
    std::optional<std::string> bytes = data64->string ? internal::decodeBase64(data64->value) : std::nullopt;
    if (!bytes) return refused("data_base64 is not a base64 string");
    event.data = std::move(*bytes);
  } else if (data != nullptr && data->value != "null") {
    if (data->string && !isJsonMediaType(declared)) {
      event.data = data->value;
    } else if (data->string) {
      internal::appendJsonString(data->value, event.data);
    } else {
      event.data = data->value;
    }
  }
  return withTextData(std::move(event.data), attributes);
}

}  // namespace

bool isCloudEventBatch(const RequestView& request) {
  const FieldView* type = findField(request, "content-type");
  return type != nullptr && mediaType(type->value) == "application/cloudevents-batch+json";
}

Result<CloudEvent> cloudEventFromRequest(const RequestView& request) {
  const FieldView* type = findField(request, "content-type");
  if (type != nullptr && mediaType(type->value) == "application/cloudevents+json") return structuredEvent(request);
  return binaryEvent(request);
}

std::vector<OutField> cloudEventReplyFields(std::string_view type, std::string_view source, std::string_view id,
                                            std::string_view contentType) {
  std::vector<OutField> fields = {
      {"ce-specversion", "1.0"},
      {"ce-id", percentEncode(id)},
      {"ce-source", percentEncode(source)},
      {"ce-type", percentEncode(type)},
  };
  if (!contentType.empty()) fields.push_back({"content-type", std::string(contentType)});
  return fields;
}

}  // namespace ozo::invoke
