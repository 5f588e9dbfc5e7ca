#include "tools/ozo-invoke/http_events.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ozo/internal/base64.h"
#include "ozo/internal/codec/json_reader.h"
#include "ozo/internal/codec/string_encode.h"
#include "ozo/internal/http_fields.h"

namespace ozo::invoke {
namespace {

std::string lowerCase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// Fields that say how the message is framed or the connection used: the
// server's own business, never the function's (a function's Content-Length
// that disagreed with its body would split the response in two).
bool isFramingField(std::string_view name) {
  for (const std::string_view framing : {"content-length", "transfer-encoding", "connection", "keep-alive",
                                         "upgrade", "te", "trailer", "proxy-connection"}) {
    if (internal::equalsIgnoringCase(name, framing)) return true;
  }
  return false;
}

Error resultError(std::string message) {
  return Error("the result's HTTP response: " + std::move(message), ErrorCode::kDecode);
}

}  // namespace

std::string httpEventFromRequest(const RequestView& request) {
  // Names in order of first appearance, each with its values joined; a
  // request has few fields, so a linear search beats a map.
  std::vector<std::pair<std::string, std::string>> headers;
  headers.reserve(request.fields.size());
  for (const FieldView& field : request.fields) {
    std::string name = lowerCase(field.name);
    auto same = headers.begin();
    while (same != headers.end() && same->first != name) ++same;
    if (same == headers.end()) {
      headers.emplace_back(std::move(name), std::string(field.value));
    } else {
      same->second += ", ";
      same->second += field.value;
    }
  }
  std::string event;
  event.reserve(96 + request.path.size() + request.query.size() + request.body.size() * 4 / 3 +
                request.fields.size() * 48);
  event += "{\"method\":";
  internal::appendJsonString(request.method, event);
  event += ",\"path\":";
  internal::appendJsonString(request.path, event);
  event += ",\"query\":";
  internal::appendJsonString(request.query, event);
  event += ",\"headers\":{";
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (i > 0) event += ',';
    internal::appendJsonString(headers[i].first, event);
    event += ':';
    internal::appendJsonString(headers[i].second, event);
  }
  event += "},";
  internal::appendBodyMembers(request.body, event);
  event += '}';
  return event;
}

Result<MappedResponse> httpResponseFromResult(std::string_view result) {
  MappedResponse response;
  std::int64_t status = -1;
  std::vector<internal::Member> headers;
  bool base64 = false;
  const internal::Field fields[] = {
      {"statusCode", internal::Field::kInt64, &status},
      {"headers", internal::Field::kMembers, &headers},
      {"body", internal::Field::kString, &response.body},
      {"isBase64Encoded", internal::Field::kBool, &base64},
  };
  const Error decoded = internal::Reader(result).decodeObject(fields, "HttpResponse");
  if (status == -1) {
    // No integer statusCode (or not JSON after all): no description, so
    // the result is the body.
    MappedResponse plain;
    plain.body = std::string(result);
    return plain;
  }
  if (!decoded.ok()) return resultError(decoded.message());
  if (status < 100 || status > 599) return resultError("status " + std::to_string(status) + " is not from 100 to 599");
  response.status = static_cast<int>(status);
  response.fields.reserve(headers.size());
  for (internal::Member& header : headers) {
    if (!header.string) return resultError("header " + header.key + " is not a string: " + header.value);
    if (!internal::isHttpToken(header.key)) return resultError("header name \"" + header.key + "\" is not a token");
    if (!internal::isHttpFieldValue(header.value)) {
      return resultError("the value of header " + header.key + " has a control character or surrounding space");
    }
    if (isFramingField(header.key)) return resultError("header " + header.key + " is the server's to set");
    response.fields.push_back({std::move(header.key), std::move(header.value)});
  }
  if (base64 && !internal::decodeBase64InPlace(response.body)) {
    return resultError("isBase64Encoded is true but the body is not base64");
  }
  return response;
}

}  // namespace ozo::invoke
