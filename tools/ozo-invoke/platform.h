// What --serve does for container platforms around an invocation, as pure
// functions of the options and one request: the answers the server makes
// itself (health, readiness, CORS preflight), the event and client context
// an invocation gets under --http-events or --cloudevents, the answer its
// result makes, and the fields every answer carries (CORS, Content-Type).
#ifndef OZO_TOOLS_OZO_INVOKE_PLATFORM_H_
#define OZO_TOOLS_OZO_INVOKE_PLATFORM_H_

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ozo/error.h"
#include "tools/ozo-invoke/http_shapes.h"
#include "tools/ozo-invoke/options.h"

namespace ozo::invoke {

// The liveness and readiness paths, answered before any invocation.
inline constexpr std::string_view kHealthPath = "/healthz";
inline constexpr std::string_view kReadyPath = "/readyz";

// The answer the server gives `request` itself, or none when the request
// is for the function: GET or HEAD of /healthz (200) and /readyz (200 when
// `ready`, else 503), and with --cors an OPTIONS preflight (204 with the
// Access-Control-Allow-* fields; without an Access-Control-Request-Method,
// it is no preflight and goes to the function).
std::optional<MappedResponse> answerItself(const Options& options, const RequestView& request, bool ready);

// Whether the method reaches the function: any under --http-events or
// --cloudevents, else POST only.
bool methodIsServed(const Options& options, std::string_view method);

// How a request becomes an invocation: its event, and the client context
// when the mode makes one (a CloudEvent's attributes); `cloudEvent` tells
// how its result is to be answered.
struct Invocation {
  std::string event;
  std::optional<std::string> clientContext;
  bool cloudEvent = false;
};

// Why a request is refused before any invocation.
struct Refusal {
  int status;
  std::string message;
};

// The invocation `request` makes: the body as the event for plain --serve;
// under --cloudevents the CloudEvent's data and attributes (a 400 naming
// what is wrong; a batch is a 415), unless --http-events is given too and
// the request is not a CloudEvent (no ce-specversion field, no CloudEvents
// content type); under --http-events the event describing the request.
std::variant<Invocation, Refusal> invocationFor(const Options& options, const RequestView& request);

// The answer a successful invocation's `result` makes: for a CloudEvent a
// 202 without body, or with --reply-type a 200 that is a binary-mode reply
// event (`replyId` its ce-id, `functionName` in its ce-source); under
// --http-events the response the result describes; else a 200 with the
// result. A result that describes a response that cannot be sent is an
// error (kDecode) saying why. --content-type is the Content-Type of every
// body that has none.
Result<MappedResponse> answerForResult(const Options& options, const Invocation& invocation, std::string result,
                                       std::string_view replyId, std::string_view functionName);

// The fields --cors adds to every answer.
std::vector<OutField> corsFields(const Options& options);

}  // namespace ozo::invoke

#endif  // OZO_TOOLS_OZO_INVOKE_PLATFORM_H_
