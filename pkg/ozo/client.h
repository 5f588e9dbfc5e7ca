// The handler contract, the registry of named handlers, the wire messages and
// the invocation client that serves requests from the host.
#ifndef OZO_CLIENT_H_
#define OZO_CLIENT_H_

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "ozo/config.h"
#include "ozo/context.h"
#include "ozo/error.h"

namespace ozo {

// The smallest line buffer a client is given: a request line holds at most
// MAX_INVOKE_EVENT_LENGTH - 1 bytes before its line feed.
inline constexpr std::size_t MAX_INVOKE_EVENT_LENGTH = 131072;

// A function. `Handle` reads the event from `input` (its bytes, then end of
// stream), writes the result to `output` and returns an ok Error on success;
// a returned failure's message becomes the invocation's error text and the
// output is dropped. An exception escaping `Handle` is an abnormal failure:
// the runtime answers with a stack dump and serves the next request.
// The runtime calls one handler object for every invocation, one call at a
// time.
//
// LIFETIME: `input`, `output` and `context` are valid only until `Handle`
// returns. Never keep a pointer or reference to them (nor to the streams'
// buffers) in the handler object, a static or another thread: the runtime
// hands the same stream objects to the next invocation, so a write through
// a kept `output` lands, silently, in a later caller's result. Copy what
// must outlive the call. Builds with AddressSanitizer give every invocation
// streams of its own, freed when it ends, so that such a use is reported.
class InvokeHandler {
 public:
  virtual ~InvokeHandler() = default;
  virtual Error Handle(std::istream& input, std::ostream& output,
                       const InvokeContext& context) = 0;
};

// Stores `h` under `name` (compared byte for byte; any text is a name),
// replacing an earlier registration. Safe to call from static initialisers
// of any translation unit: the registry exists before the first call. The
// registry keeps every handler until the process ends and never destroys
// one, a replaced one included, so pointers to it stay valid.
// Registration must finish before `Main` runs; it is not thread-safe.
void RegisterNamedHandler(std::string name, std::unique_ptr<InvokeHandler> h);

// The handler registered under `name`, else the one under "_default_", else
// null. The pointer is valid for the rest of the process.
InvokeHandler* GetInvokeHandler(std::string_view name);

// One request line, decoded. Missing keys leave fields empty (0). Each
// member is filled from the key of its name. Equal when every member is.
struct InvokeRequest {
  std::string RequestID;
  std::string AccessKeyID;
  std::string AccessKeySecret;
  std::string SecurityToken;
  std::string FunctionJev;
  std::int64_t FunctionTimeout = 0;
  std::string ClientContext;
  std::string EventObject;

  friend bool operator==(const InvokeRequest&, const InvokeRequest&) = default;
};

// One response line. "result" and "error" are written only when not empty.
// Equal when every member is.
struct InvokeResponse {
  std::string RequestID;
  bool Success = false;
  std::string FuncResult;
  std::string FuncError;

  friend bool operator==(const InvokeResponse&, const InvokeResponse&) = default;
};

// Serves invocations on the descriptors named by a configuration: reads one
// request line, runs the configured handler, marks the end of the
// invocation on stdout and stderr, writes one response line; repeats.
// The descriptors are inherited, never opened; the client owns them from
// construction and closes them in `Close` (or on destruction). Move-only.
class OzoClient {
 public:
  OzoClient(OzoClient&&) noexcept;
  OzoClient& operator=(OzoClient&&) noexcept;
  ~OzoClient();

  // Runs the loop until a read, decode or write fails, and returns that
  // failure: kEndOfInput when the host closes the invoke descriptor; a
  // kSystem error with errno ENOMEM ("serve request: cannot allocate
  // memory") when memory for a request or response runs out. Never
  // returns an ok Error and never throws.
  Error WaitInvoke();

  // Closes the invoke stream, then the response stream (once if they are
  // the same descriptor). Errors are ignored; a second call does nothing.
  void Close();

  struct State;

 private:
  friend OzoClient NewOzoClient(const RuntimeConfig& config,
                                std::int64_t maxEventSize);
  explicit OzoClient(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

// Makes a client on config.InvokePipe() ("invoke-pipe") and, when different,
// config.ResponsePipe() ("response-pipe"), whose lines hold up to
// max(maxEventSize, MAX_INVOKE_EVENT_LENGTH) bytes with their line feed.
// The line buffer is allocated at the first read, MAX_INVOKE_EVENT_LENGTH
// bytes, and doubles as longer lines need it up to that limit, so any
// limit can be asked for and memory follows the lines seen; a line the
// buffer cannot grow for is answered as one over the limit ("invoke
// message is too long"). `config` must outlive the client. Cannot fail:
// bad descriptors fail at first use.
OzoClient NewOzoClient(const RuntimeConfig& config, std::int64_t maxEventSize);

}  // namespace ozo

#endif  // OZO_CLIENT_H_
