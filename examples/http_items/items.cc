// An HTTP-shaped function: a small store of items, routed on the method and
// the path of the request its event describes (<ozo/http.h>), and a
// CloudEvents consumer beside it.
//
//   POST /items         stores the body (any bytes) and its content-type:
//                       201, Location: /items/N
//   GET  /items/N       the stored body, with its content-type: 200, or 404
//   anything else       404 for an unknown path, 405 for a known one
//
// The items live in the worker's memory: each warm worker has its own.
#include <cstddef>
#include <iterator>
#include <map>
#include <string>
#include <string_view>

#include <ozo/http.h>
#include <ozo/ozo.h>

namespace {

struct Item {
  std::string type;
  std::string body;
};

std::map<std::size_t, Item>& store() {
  static std::map<std::size_t, Item> stored;
  return stored;
}

ozo::HttpResponse textResponse(int status, std::string text) {
  return {status, {{"content-type", "text/plain; charset=utf-8"}}, std::move(text) + "\n"};
}

// The N of "/items/N", or 0 when the path names no item.
std::size_t itemNumber(std::string_view path) {
  constexpr std::string_view kPrefix = "/items/";
  if (!path.starts_with(kPrefix) || path.size() == kPrefix.size() || path.size() > kPrefix.size() + 9) return 0;
  std::size_t number = 0;
  for (const char c : path.substr(kPrefix.size())) {
    if (c < '0' || c > '9') return 0;
    number = number * 10 + static_cast<std::size_t>(c - '0');
  }
  return number;
}

ozo::HttpResponse route(const ozo::HttpRequest& request) {
  if (request.path == "/items") {
    if (request.method != "POST") return {405, {{"allow", "POST"}}, ""};
    const std::size_t number = store().size() + 1;
    const std::string* type = request.Header("content-type");
    store()[number] = {type != nullptr ? *type : "application/octet-stream", request.body};
    return {201, {{"location", "/items/" + std::to_string(number)}}, ""};
  }
  const std::size_t number = itemNumber(request.path);
  const auto found = store().find(number);
  if (found == store().end()) return textResponse(404, "no item at " + request.path);
  if (request.method != "GET") return {405, {{"allow", "GET"}}, ""};
  return {200, {{"content-type", found->second.type}}, found->second.body};
}

}  // namespace

OZO_HANDLER(items)(std::istream& input, std::ostream& output, const ozo::InvokeContext&) {
  ozo::Result<ozo::HttpRequest> request = ozo::ReadHttpRequest(input);
  if (!request.ok()) return request.error();
  return ozo::WriteHttpResponse(route(*request), output);
}

// A CloudEvent's data as the event, its attributes (a JSON object) as the
// client context: answers with both, the data's size in place of the data.
OZO_HANDLER(record)(std::istream& input, std::ostream& output, const ozo::InvokeContext& context) {
  const std::string data(std::istreambuf_iterator<char>(input), {});
  if (context.GetClientContext().empty()) return ozo::Error("record: the request is not a CloudEvent");
  output << R"({"attributes":)" << context.GetClientContext() << R"(,"dataBytes":)" << data.size() << '}';
  return {};
}
