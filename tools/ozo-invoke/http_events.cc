#include "tools/ozo-invoke/http_events.h"

#include <cstdint>
#include <span>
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

void lowerInPlace(std::string& text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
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

// Whether `result` may describe a response: an object that names a
// statusCode, in any case, or that has escapes in which a key could hide
// it. Anything else is a body without being parsed.
bool mayDescribeResponse(std::string_view result) {
  const std::size_t first = result.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || result[first] != '{') return false;
  if (result.find("\\u") != std::string_view::npos) return true;
  constexpr std::string_view kKey = "statuscode";
  for (std::size_t at = first; at + kKey.size() <= result.size(); ++at) {
    if ((result[at] | 0x20) == 's' && internal::equalsIgnoringCase(result.substr(at, kKey.size()), kKey)) return true;
  }
  return false;
}

Error resultError(std::string message) {
  return Error("the result's HTTP response: " + std::move(message), ErrorCode::kDecode);
}

}  // namespace

std::string httpEventFromRequest(const RequestView& request) {
  const std::span<const FieldView> fields = request.fields;
  std::string event;
  event.reserve(128 + request.path.size() + request.query.size() + request.body.size() * 4 / 3 +
                fields.size() * 48);
  event += "{\"method\":";
  internal::appendJsonString(request.method, event);
  event += ",\"path\":";
  internal::appendJsonString(request.path, event);
  event += ",\"query\":";
  internal::appendJsonString(request.query, event);
  event += ",\"headers\":{";
  // Each name where it first appears, with the values of every field of
  // that name joined; a request has few fields, so the repeats are found
  // by looking back rather than by a map.
  std::string name;
  bool first = true;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    bool seen = false;
    for (std::size_t j = 0; j < i && !seen; ++j) seen = internal::equalsIgnoringCase(fields[j].name, fields[i].name);
    if (seen) continue;
    if (!first) event += ',';
    first = false;
    name = fields[i].name;
    lowerInPlace(name);
    internal::appendJsonString(name, event);
    event += ":\"";
    internal::appendJsonStringBody(fields[i].value, event);
    for (std::size_t j = i + 1; j < fields.size(); ++j) {
      if (!internal::equalsIgnoringCase(fields[j].name, fields[i].name)) continue;
      event += ", ";
      internal::appendJsonStringBody(fields[j].value, event);
    }
    event += '"';
  }
  event += "},";
  internal::appendBodyMembers(request.body, event);
  event += '}';
  return event;
}

Result<MappedResponse> httpResponseFromResult(std::string_view result) {
  MappedResponse response;
  if (!mayDescribeResponse(result)) {
    response.body = std::string(result);
    return response;
  }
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
