// A small HTTP/1.1 server for ozo-invoke --serve: invocationThreads + 1
// threads take turns: one at a time runs every connection (epoll,
// edge-triggered, non-blocking sockets, a few hundred bytes of state per
// idle connection), the others run the application's blocking invoke().
// A leader that took requests hands the lead to a waiting thread and
// invokes one itself; the answer is written by that thread as far as the
// socket takes it, and the thread keeps the connection for a next request
// that comes whole within a millisecond (as a thread per connection would). So while at most invocationThreads invocations
// block, connections are served. Requests are parsed by RequestParser;
// what it refuses, the server answers itself (through the application's
// refusal(), so in the application's format) and closes.
//
// Per connection: one request at a time. Bytes a client sends ahead
// (pipelining) wait unread until the answer before them is out, so answers
// leave in request order. A request must be complete within
// requestTimeout of its first byte, however slowly it trickles (408 and
// close); a connection idle between requests is closed after idleTimeout;
// an answer the client does not read within requestTimeout ends the
// connection. Past connectionLimit, a new client gets refusal(503) and is
// closed.
//
// Memory: per connection, its parser's line (at most limits.requestLine,
// .head or .chunkLine bytes), its body (at most limits.body), the bytes it
// sent ahead (at most one read, 64 KiB) and the answer being written; an
// idle connection holds none of these buffers beyond a few bytes.
#ifndef OZO_TOOLS_OZO_INVOKE_HTTP_SERVER_H_
#define OZO_TOOLS_OZO_INVOKE_HTTP_SERVER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ozo/error.h"
#include "tools/ozo-invoke/http/message.h"
#include "tools/ozo-invoke/http/request_parser.h"

namespace ozo::http {

// How one exchange went, for the access log.
struct ExchangeRecord {
  std::chrono::system_clock::time_point started;  // the request's first byte
  std::uint64_t bytesIn = 0;                      // of the request as sent (head, framing, body)
  std::uint64_t bytesOut = 0;                     // of the response as written
  std::chrono::microseconds queued{0};    // complete, waiting for a thread to invoke it
  std::chrono::microseconds invoking{0};  // in Application::invoke
};

// What the server serves. Each function may be called from several
// threads at once; none may throw.
class Application {
 public:
  virtual ~Application() = default;
  // A complete request, on the thread leading: its answer now
  // (which must not block: a refusal, a probe), or nullopt to have invoke()
  // run it. Every method and target reaches here.
  virtual std::optional<Response> answerAtOnce(const Request& request) = 0;
  // A request answerAtOnce passed on, on a thread that no longer leads;
  // may block.
  virtual Response invoke(Request& request) = 0;
  // The server's own answer with `status`: a request the parser refused
  // (400, 413, 414, 417, 431, 501, 505), one incomplete at its deadline
  // (408), a client past the connection limit (503). `reason` is one line.
  virtual Response refusal(int status, std::string_view reason) = 0;
  // Once a response has been made into bytes to send, with its request (as
  // much as was parsed, for a refusal) and how the exchange went.
  virtual void completed(const Request& request, const Response& response, const ExchangeRecord& record) = 0;
};

struct ServerOptions {
  std::string address = "127.0.0.1";  // numeric IPv4 or IPv6
  int port = 0;                       // 0: any free port
  std::chrono::milliseconds requestTimeout{30000};
  std::chrono::milliseconds idleTimeout{30000};
  std::size_t connectionLimit = 10000;  // lowered to what the descriptor limit allows
  std::size_t invocationThreads = 1;
  ParserLimits limits;
};

class Server {
 public:
  // Binds and listens (raising the soft descriptor limit to the hard one)
  // and starts serving `application`, which must outlive the server.
  // Fails with the system's error when the address cannot be bound.
  static Result<std::unique_ptr<Server>> Start(const ServerOptions& options, Application& application);

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // finish(0) if not done yet.
  ~Server();

  // The port listened on.
  int port() const noexcept;
  // The connection limit in force.
  std::size_t connectionLimit() const noexcept;

  // Closes the listening socket at once and the connections between
  // requests; every later answer closes its connection. Safe from any
  // thread; a second call does nothing.
  void beginStop();

  // Waits until every request taken has been answered and written, for at
  // most `grace`, then closes every connection and ends the threads. The
  // application's invoke() calls must be returning (or about to) by then.
  void finish(std::chrono::milliseconds grace);

  struct Loop;

 private:
  explicit Server(std::unique_ptr<Loop> loop);
  std::unique_ptr<Loop> loop_;
};

}  // namespace ozo::http

#endif  // OZO_TOOLS_OZO_INVOKE_HTTP_SERVER_H_
