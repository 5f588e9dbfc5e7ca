// The platform's side of --serve (platform.h). The health and readiness
// answers are made here from the request line alone, so they cost no
// worker and never wait behind invocations.
#include "tools/ozo-invoke/platform.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ozo/internal/http_fields.h"
#include "tools/ozo-invoke/cloudevents.h"
#include "tools/ozo-invoke/http_events.h"

namespace ozo::invoke {
namespace {

// How long, in seconds, a browser may keep a preflight's answer.
constexpr std::string_view kPreflightMaxAge = "600";

MappedResponse plainText(int status, std::string text) {
  return {status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(text)};
}

const FieldView* findField(const RequestView& request, std::string_view name) {
  for (const FieldView& field : request.fields) {
    if (internal::equalsIgnoringCase(field.name, name)) return &field;
  }
  return nullptr;
}

// A request the CloudEvents binding carries: binary mode's ce-specversion
// field, or a CloudEvents content type.
bool looksLikeCloudEvent(const RequestView& request) {
  if (findField(request, "ce-specversion") != nullptr) return true;
  const FieldView* type = findField(request, "content-type");
  if (type == nullptr) return false;
  const std::string_view value = type->value;
  constexpr std::string_view kPrefix = "application/cloudevents";
  return value.size() >= kPrefix.size() && internal::equalsIgnoringCase(value.substr(0, kPrefix.size()), kPrefix);
}

}  // namespace

std::optional<MappedResponse> answerItself(const Options& options, const RequestView& request, bool ready) {
  const bool read = request.method == "GET" || request.method == "HEAD";
  if (read && request.path == kHealthPath) return plainText(200, "ok\n");
  if (read && request.path == kReadyPath) return ready ? plainText(200, "ready\n") : plainText(503, "stopping\n");
  if (!options.corsOrigin.empty() && request.method == "OPTIONS" &&
      findField(request, "access-control-request-method") != nullptr) {
    MappedResponse preflight{204, {}, {}};
    preflight.fields.push_back({"Access-Control-Allow-Methods",
                                methodIsServed(options, "GET") ? "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS"
                                                               : "POST"});
    // Whatever fields the page asks to send: the function decides what it
    // reads.
    const FieldView* asked = findField(request, "access-control-request-headers");
    preflight.fields.push_back({"Access-Control-Allow-Headers", asked != nullptr ? std::string(asked->value) : "*"});
    preflight.fields.push_back({"Access-Control-Max-Age", std::string(kPreflightMaxAge)});
    return preflight;
  }
  return std::nullopt;
}

bool methodIsServed(const Options& options, std::string_view method) {
  return options.httpEvents || options.cloudEvents || method == "POST";
}

std::variant<Invocation, Refusal> invocationFor(const Options& options, const RequestView& request) {
  if (options.cloudEvents && (!options.httpEvents || looksLikeCloudEvent(request))) {
    if (isCloudEventBatch(request)) return Refusal{415, "CloudEvent: the batch mode is not served; send one event per request"};
    Result<CloudEvent> event = cloudEventFromRequest(request);
    if (!event.ok()) return Refusal{400, event.error().message()};
    return Invocation{std::move(event->data), std::move(event->attributes), true};
  }
  if (options.httpEvents) return Invocation{httpEventFromRequest(request), std::nullopt, false};
  return Invocation{std::string(request.body), std::nullopt, false};
}

Result<MappedResponse> answerForResult(const Options& options, const Invocation& invocation, std::string result,
                                       std::string_view replyId, std::string_view functionName) {
  MappedResponse answer;
  if (invocation.cloudEvent) {
    if (options.replyType.empty()) return MappedResponse{202, {}, {}};
    answer.fields = cloudEventReplyFields(options.replyType, "/ozo/" + std::string(functionName), replyId,
                                          options.contentType.empty() ? "application/json" : options.contentType);
    answer.body = std::move(result);
    return answer;
  }
  if (options.httpEvents) {
    Result<MappedResponse> described = httpResponseFromResult(result);
    if (!described.ok()) return described.error();
    answer = std::move(described).value();
  } else {
    answer.body = std::move(result);
  }
  if (!options.contentType.empty() && !answer.body.empty()) {
    bool typed = false;
    for (const OutField& field : answer.fields) typed = typed || internal::equalsIgnoringCase(field.name, "content-type");
    if (!typed) answer.fields.push_back({"Content-Type", options.contentType});
  }
  return answer;
}

std::vector<OutField> corsFields(const Options& options) {
  if (options.corsOrigin.empty()) return {};
  std::vector<OutField> fields = {{"Access-Control-Allow-Origin", options.corsOrigin},
                                  {"Access-Control-Expose-Headers", "Ozo-Request-Id, Ozo-Outcome"}};
  // An answer that names one origin differs by the request's Origin.
  if (options.corsOrigin != "*") fields.push_back({"Vary", "Origin"});
  return fields;
}

}  // namespace ozo::invoke
