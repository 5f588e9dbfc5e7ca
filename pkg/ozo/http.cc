// The HTTP-shaped event and result (http.h), on the runtime's own JSON
// reader and string encoder.
#include "ozo/http.h"

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ozo/internal/base64.h"
#include "ozo/internal/codec/json_reader.h"
#include "ozo/internal/codec/string_encode.h"
#include "ozo/internal/http_fields.h"

namespace ozo {
namespace {

Error decodeError(std::string_view what) { return Error("http event: " + std::string(what), ErrorCode::kDecode); }

Error encodeError(std::string_view what) { return Error("http response: " + std::string(what), ErrorCode::kEncode); }

}  // namespace

const std::string* HttpRequest::Header(std::string_view name) const {
  for (const HttpHeader& header : headers) {
    if (internal::equalsIgnoringCase(header.name, name)) return &header.value;
  }
  return nullptr;
}

Result<HttpRequest> ParseHttpRequest(std::string_view event) {
  HttpRequest request;
  std::vector<internal::Member> headers;
  bool base64 = false;
  const internal::Field fields[] = {
      {"method", internal::Field::kString, &request.method},
      {"path", internal::Field::kString, &request.path},
      {"query", internal::Field::kString, &request.query},
      {"headers", internal::Field::kMembers, &headers},
      {"body", internal::Field::kString, &request.body},
      {"isBase64Encoded", internal::Field::kBool, &base64},
  };
  if (Error error = internal::Reader(event).decodeObject(fields, "HttpRequest"); !error.ok()) {
    return decodeError(error.message());
  }
  if (request.method.empty()) return decodeError("no method");
  request.headers.reserve(headers.size());
  for (internal::Member& header : headers) {
    if (!header.string) return decodeError("header " + header.key + " is not a string: " + header.value);
    request.headers.push_back({std::move(header.key), std::move(header.value)});
  }
  if (base64 && !internal::decodeBase64InPlace(request.body)) {
    return decodeError("isBase64Encoded is true but the body is not base64");
  }
  return request;
}

Result<HttpRequest> ReadHttpRequest(std::istream& input) {
  const std::string event(std::istreambuf_iterator<char>(input), {});
  return ParseHttpRequest(event);
}

Error WriteHttpResponse(const HttpResponse& response, std::ostream& output) {
  if (response.statusCode < 100 || response.statusCode > 599) {
    return encodeError("status " + std::to_string(response.statusCode) + " is not from 100 to 599");
  }
  std::string json = "{\"statusCode\":" + std::to_string(response.statusCode) + ",\"headers\":{";
  for (std::size_t i = 0; i < response.headers.size(); ++i) {
    const HttpHeader& header = response.headers[i];
    if (!internal::isHttpToken(header.name)) return encodeError("header name \"" + header.name + "\" is not a token");
    if (!internal::isHttpFieldValue(header.value)) {
      return encodeError("the value of header " + header.name + " has a control character or surrounding space");
    }
    if (i > 0) json += ',';
    internal::appendJsonString(header.name, json);
    json += ':';
    internal::appendJsonString(header.value, json);
  }
  json += "},";
  internal::appendBodyMembers(response.body, json);
  json += '}';
  output << json;
  return {};
}

}  // namespace ozo
