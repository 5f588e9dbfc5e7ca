#include "tools/ozo-invoke/serve.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "ozo/internal/parse_int.h"
#include "tools/ozo-invoke/invoker.h"
#include "tools/ozo-invoke/launch.h"
#include "tools/ozo-invoke/pool.h"

namespace ozo::invoke {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A body longer than a whole request line can never be sent.
constexpr std::size_t kBodyLimit = MAX_INVOKE_EVENT_LENGTH;
// Connections served at once; each has a thread.
constexpr unsigned kConnectionLimit = 512;
constexpr std::size_t kThreadStack = 1 << 20;
// After the workers stopped, answers already made get this long to reach
// their clients.
constexpr auto kDeliveryGrace = 2s;

constexpr const char* kRequestIdHeader = "Ozo-Request-Id";
constexpr const char* kClientContextHeader = "Ozo-Client-Context";
constexpr const char* kOutcomeHeader = "Ozo-Outcome";

// What goes back to the client.
struct Answer {
  unsigned status = MHD_HTTP_OK;
  std::string outcome = "success";
  std::string body;
  bool text = false;         // the server's or the handler's text, not a result
  bool retryLater = false;   // Retry-After: 1
  bool close = false;        // Connection: close
};

Answer problemAnswer(unsigned status, std::string outcome, std::string message) {
  Answer answer;
  answer.status = status;
  answer.outcome = std::move(outcome);
  answer.body = std::move(message) + "\n";
  answer.text = true;
  return answer;
}

Answer answerFor(const CallResult& result) {
  switch (result.outcome) {
    case CallOutcome::kAnswered: {
      Answer answer;
      if (result.response.Success) {
        answer.body = result.response.FuncResult;
        return answer;
      }
      answer.status = MHD_HTTP_INTERNAL_SERVER_ERROR;
      answer.outcome = isAbnormalFailure(result.response.FuncError) ? "abnormal" : "error";
      answer.body = result.response.FuncError;
      answer.text = true;
      return answer;
    }
    case CallOutcome::kTooLong:
      return problemAnswer(MHD_HTTP_CONTENT_TOO_LARGE, "too-large", result.problem);
    case CallOutcome::kTimedOut:
      return problemAnswer(MHD_HTTP_GATEWAY_TIMEOUT, "timeout", result.problem);
    case CallOutcome::kWorkerDied:
      return problemAnswer(MHD_HTTP_BAD_GATEWAY, "worker-died", result.problem);
    case CallOutcome::kNoWorker:
      return problemAnswer(MHD_HTTP_BAD_GATEWAY, "no-worker", result.problem);
    case CallOutcome::kBadResponse:
      return problemAnswer(MHD_HTTP_BAD_GATEWAY, "bad-response", result.problem);
    case CallOutcome::kBusy: {
      Answer answer = problemAnswer(MHD_HTTP_SERVICE_UNAVAILABLE, "busy", result.problem);
      answer.retryLater = true;
      return answer;
    }
    case CallOutcome::kStopped: {
      Answer answer = problemAnswer(MHD_HTTP_SERVICE_UNAVAILABLE, "stopping", result.problem);
      answer.close = true;
      return answer;
    }
  }
  return problemAnswer(MHD_HTTP_INTERNAL_SERVER_ERROR, "bad-response", "unknown outcome");
}

// One HTTP request, from its headers to the completion of its response.
struct Exchange {
  Clock::time_point received = Clock::now();
  Clock::time_point answeredAt;
  std::string id;
  std::string body;
  std::size_t bodyBytes = 0;  // also those not kept, past the limit
  host::FunctionDescription function;
  bool invoked = false;   // counted in Server::undelivered_ until completed
  bool answered = false;  // `answer` is queued
  Answer answer;
  std::optional<CallResult> result;
  // Why the request is refused once its body is read (and dropped): so
  // the connection stays usable for the next request.
  std::optional<Answer> refusal;
};

// Writes whole blocks to standard error, one at a time, so lines from
// different threads never mix.
class Log {
 public:
  void write(std::string_view block) {
    const std::lock_guard<std::mutex> lock(mutex_);
    while (!block.empty()) {
      const ssize_t n = ::write(STDERR_FILENO, block.data(), block.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      block.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  std::mutex mutex_;
};

// "[ID stdout] line" for every line of `bytes`, made visible: a worker's
// bytes cannot pose as a line of the log or rewrite one on a terminal.
void appendPrefixedLines(std::string& into, std::string_view prefix, std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    into += prefix;
    into += visible(bytes.substr(0, end));
    into += '\n';
    if (end == std::string_view::npos) break;
    bytes.remove_prefix(end + 1);
  }
}

void appendOutput(std::string& into, const std::string& prefix, const host::OutputChunk& chunk) {
  appendPrefixedLines(into, prefix, chunk.bytes);
  if (const std::uint64_t omitted = chunk.omitted; omitted > 0) into += prefix + "(" + std::to_string(omitted) + " more bytes, not kept)\n";
}

class Server {
 public:
  Server(const Options& options, std::string executable)
      : options_(options),
        executable_(std::move(executable)),
        defaults_(describeFunction(options, executable_)),
        credentials_(credentialsFromEnvironment()) {}

  int run() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Every thread started from here on keeps them blocked; this one waits
    // for them. Workers start with no signal blocked.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    if (!startPool() || !startDaemon()) return kExitWorkerDied;

    int signal = 0;
    while (sigwait(&stopSignals, &signal) != 0) {
    }
    stop(signal);
    return kExitSucceeded;
  }

 private:
  bool startPool() {
    PoolOptions pool;
    pool.executable = executable_;
    pool.workers = static_cast<std::size_t>(options_.workers);
    pool.queueLimit = static_cast<std::size_t>(options_.queueLimit);
    pool.timeout = options_.timeout;
    pool.maxResponse = options_.maxResponse;
    pool.workerOptions = [this](const host::FunctionDescription& function) {
      return workerOptions(options_, executable_, function);
    };
    pool.log = [this](std::string_view line) { log_.write(std::string(line) + "\n"); };
    Result<std::unique_ptr<WorkerPool>> started = WorkerPool::Start(std::move(pool), defaults_);
    if (!started.ok()) {
      log_.write("ozo-invoke: cannot start the workers: " + started.error().message() + "\n");
      return false;
    }
    pool_ = std::move(started).value();
    return true;
  }

  bool startDaemon() {
    sockaddr_storage address{};
    const bool v6 = options_.listenAddress.find(':') != std::string::npos;
    if (v6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(static_cast<std::uint16_t>(options_.port));
      inet_pton(AF_INET6, options_.listenAddress.c_str(), &in6->sin6_addr);
    } else {
      auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
      in4->sin_family = AF_INET;
      in4->sin_port = htons(static_cast<std::uint16_t>(options_.port));
      inet_pton(AF_INET, options_.listenAddress.c_str(), &in4->sin_addr);
    }
    const auto clientTimeout = std::chrono::ceil<std::chrono::seconds>(options_.clientTimeout);
    // A thread per connection runs its invocations itself: no hand-over
    // between threads on the way to a worker and back. Each thread waits in
    // poll(2) with the client timeout, so a stalled client holds only its
    // own thread, and at most kConnectionLimit of them.
    const unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL_INTERNAL_THREAD | MHD_USE_ITC |
                           MHD_USE_ERROR_LOG | (v6 ? MHD_USE_IPv6 : 0);
    // The port is bound from the address; given here too, the library's
    // messages name it.
    daemon_ = MHD_start_daemon(
        flags, static_cast<std::uint16_t>(options_.port), nullptr, nullptr, &Server::onRequest, this,
        MHD_OPTION_EXTERNAL_LOGGER, &Server::onLibraryLog, this,
        MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&address),
        MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(clientTimeout.count()),
        MHD_OPTION_NOTIFY_COMPLETED, &Server::onCompleted, this,
        MHD_OPTION_LISTEN_BACKLOG_SIZE, 512u,
        MHD_OPTION_CONNECTION_LIMIT, kConnectionLimit,
        MHD_OPTION_THREAD_STACK_SIZE, kThreadStack,
        MHD_OPTION_END);
    const std::string where = (v6 ? "[" + options_.listenAddress + "]" : options_.listenAddress);
    if (daemon_ == nullptr) {
      log_.write("ozo-invoke: cannot listen on " + where + ":" + std::to_string(options_.port) + "\n");
      pool_->Stop(0ms);
      return false;
    }
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    const int port = info != nullptr ? info->port : options_.port;
    log_.write("ozo-invoke: listening on http://" + where + ":" + std::to_string(port) + " (" +
               std::to_string(pool_->workers()) + (pool_->workers() == 1 ? " worker" : " workers") + " of " +
               executable_ + ")\n");
    return true;
  }

  void stop(int signal) {
    log_.write(std::string("ozo-invoke: ") + (signal == SIGINT ? "SIGINT" : "SIGTERM") +
               ": stopping: no new connections, running invocations get " +
               formatDuration(options_.grace) + "\n");
    stopping_ = true;
    const MHD_socket listening = MHD_quiesce_daemon(daemon_);
    pool_->Stop(options_.grace);
    for (const auto deadline = Clock::now() + kDeliveryGrace; undelivered_ > 0 && Clock::now() < deadline;) {
      std::this_thread::sleep_for(5ms);
    }
    MHD_stop_daemon(daemon_);
    if (listening != MHD_INVALID_SOCKET) ::close(listening);
    const std::size_t count = invocations_;
    log_.write("ozo-invoke: stopped after " + std::to_string(count) + (count == 1 ? " invocation\n" : " invocations\n"));
  }

  static void onLibraryLog(void* cls, const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    std::string line = std::string("ozo-invoke: http: ") + text;
    if (!line.ends_with('\n')) line += '\n';
    static_cast<Server*>(cls)->log_.write(line);
  }

  static MHD_Result onRequest(void* cls, MHD_Connection* connection, const char*, const char* method, const char*,
                              const char* upload, std::size_t* uploadSize, void** state) {
    return static_cast<Server*>(cls)->handle(connection, method, upload, uploadSize, state);
  }

  // The response went out (or the connection ended): the report follows,
  // off the request's path.
  static void onCompleted(void* cls, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
    std::unique_ptr<Exchange> exchange(static_cast<Exchange*>(*state));
    *state = nullptr;
    if (exchange == nullptr) return;
    Server& server = *static_cast<Server*>(cls);
    if (exchange->answered) server.report(*exchange);
    if (exchange->invoked) --server.undelivered_;
  }

  MHD_Result handle(MHD_Connection* connection, const char* method, const char* upload, std::size_t* uploadSize,
                    void** state) {
    auto* exchange = static_cast<Exchange*>(*state);
    if (exchange == nullptr) {
      exchange = new Exchange;
      *state = exchange;
      return begin(connection, *exchange, method);
    }
    if (*uploadSize > 0) {
      exchange->bodyBytes += *uploadSize;
      if (exchange->bodyBytes <= kBodyLimit && !exchange->refusal) {
        exchange->body.append(upload, *uploadSize);
      } else {
        exchange->body.clear();  // kept no longer: only counted
      }
      *uploadSize = 0;
      return MHD_YES;
    }
    if (exchange->refusal) return reject(connection, *exchange, std::move(*exchange->refusal));
    if (exchange->bodyBytes > kBodyLimit) return reject(connection, *exchange, tooLarge(exchange->bodyBytes));
    return invoke(connection, *exchange);
  }

  // The request's headers are in; its body is not.
  MHD_Result begin(MHD_Connection* connection, Exchange& exchange, const char* method) {
    const char* id = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, kRequestIdHeader);
    if (id != nullptr && *id != '\0') {
      exchange.id = id;
    } else if (!options_.requestId.empty()) {
      exchange.id = options_.requestId;
    } else if (Result<std::string> fresh = randomUuid(); fresh.ok()) {
      exchange.id = std::move(fresh).value();
    }
    if (stopping_) return reject(connection, exchange, stoppingAnswer());
    if (std::strcmp(method, MHD_HTTP_METHOD_POST) != 0) {
      exchange.refusal = problemAnswer(MHD_HTTP_METHOD_NOT_ALLOWED, "bad-request",
                                       visible(method) + " is not served: POST the event as the body");
      return MHD_YES;
    }
    if (const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH)) {
      const unsigned long long bytes = std::strtoull(length, nullptr, 10);
      if (bytes > kBodyLimit) return reject(connection, exchange, tooLarge(bytes));
    }
    exchange.function = defaults_;
    if (std::string problem = describeFromHeaders(connection, exchange.function); !problem.empty()) {
      exchange.refusal = problemAnswer(MHD_HTTP_BAD_REQUEST, "bad-request", problem);
    }
    return MHD_YES;
  }

  // The function as the request's headers describe it, the options'
  // description where they say nothing. Returns what is wrong with them.
  std::string describeFromHeaders(MHD_Connection* connection, host::FunctionDescription& function) {
    auto header = [connection](const char* name) -> const char* {
      return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
    };
    if (const char* handler = header("Ozo-Handler")) function.handler = handler;
    if (const char* version = header("Ozo-Function-Version")) function.version = version;
    if (const char* name = header("Ozo-Function-Name")) {
      function.name = name;
      if (options_.functionJev.empty()) function.jev = name;
    }
    if (const char* jev = header("Ozo-Function-Jev")) function.jev = jev;
    if (const char* memory = header("Ozo-Memory")) {
      const internal::ParsedInt parsed = internal::parseInt64(memory);
      if (!parsed.error.ok() || parsed.value < 1) {
        return "Ozo-Memory: \"" + visible(memory) + "\" is not a positive whole number of megabytes";
      }
      function.memoryMB = parsed.value;
    }
    return {};
  }

  // The whole body is in: one invocation, on this connection's thread.
  MHD_Result invoke(MHD_Connection* connection, Exchange& exchange) {
    const char* context = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, kClientContextHeader);
    Call call;
    call.function = std::move(exchange.function);
    call.request = makeRequest({.id = exchange.id,
                                .event = exchange.body,
                                .clientContext = context != nullptr ? context : options_.clientContext,
                                .credentials = credentials_,
                                .function = call.function,
                                .timeout = options_.timeout});
    exchange.body = std::string();
    exchange.invoked = true;
    ++undelivered_;
    CallResult result = pool_->Run(call);
    if (result.workerPid > 0) ++invocations_;
    exchange.answer = answerFor(result);
    exchange.result = std::move(result);
    return respond(connection, exchange);
  }

  Answer tooLarge(unsigned long long bytes) const {
    return problemAnswer(MHD_HTTP_CONTENT_TOO_LARGE, "too-large",
                         "the event of " + std::to_string(bytes) +
                             " bytes does not fit a request line: a worker accepts " +
                             std::to_string(MAX_INVOKE_EVENT_LENGTH - 1) +
                             " bytes at most, the event's JSON escaping and the other fields included");
  }

  static Answer stoppingAnswer() {
    Answer answer = problemAnswer(MHD_HTTP_SERVICE_UNAVAILABLE, "stopping", "the server is stopping");
    answer.close = true;
    return answer;
  }

  MHD_Result reject(MHD_Connection* connection, Exchange& exchange, Answer answer) {
    exchange.answer = std::move(answer);
    return respond(connection, exchange);
  }

  MHD_Result respond(MHD_Connection* connection, Exchange& exchange) {
    exchange.answered = true;
    exchange.answeredAt = Clock::now();
    const Answer& answer = exchange.answer;
    MHD_Response* response =
        MHD_create_response_from_buffer(answer.body.size(), const_cast<char*>(answer.body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    if (!exchange.id.empty()) MHD_add_response_header(response, kRequestIdHeader, exchange.id.c_str());
    MHD_add_response_header(response, kOutcomeHeader, answer.outcome.c_str());
    if (answer.text) MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8");
    if (answer.retryLater) MHD_add_response_header(response, MHD_HTTP_HEADER_RETRY_AFTER, "1");
    if (answer.status == MHD_HTTP_METHOD_NOT_ALLOWED) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "POST");
    if (answer.close || stopping_) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    const MHD_Result queued = MHD_queue_response(connection, answer.status, response);
    MHD_destroy_response(response);
    return queued;
  }

  // The worker's output lines, the error text of a failure, and one line
  // for the request.
  void report(const Exchange& exchange) {
    const Answer& answer = exchange.answer;
    if (answer.status == MHD_HTTP_OK && options_.quiet) return;
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(exchange.answeredAt - exchange.received);
    const std::string id = visible(exchange.id);
    const CallResult* result = exchange.result ? &*exchange.result : nullptr;
    std::string block;
    if (result != nullptr) {
      appendOutput(block, "[" + id + " stdout] ", result->stdoutChunk);
      appendOutput(block, "[" + id + " stderr] ", result->stderrChunk);
      if (!result->response.Success) appendPrefixedLines(block, "[" + id + " error] ", result->response.FuncError);
    }
    block += "ozo-invoke: request " + id + ": " + std::to_string(answer.status) + " " + answer.outcome + " in " +
             formatMilliseconds(elapsed);
    if (result != nullptr && !result->problem.empty()) block += ": " + result->problem;
    if (result != nullptr && !result->afterwards.empty()) block += "; " + result->afterwards;
    if (result != nullptr && result->workerPid > 0) {
      block += "; worker " + std::to_string(result->workerPid);
      if (result->peakRssKiB >= 0) block += ", peak memory " + formatMemory(result->peakRssKiB);
    }
    block += '\n';
    log_.write(block);
  }

  const Options& options_;
  const std::string executable_;
  const host::FunctionDescription defaults_;
  const Credentials credentials_;
  std::unique_ptr<WorkerPool> pool_;
  MHD_Daemon* daemon_ = nullptr;
  Log log_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> undelivered_{0};
  std::atomic<std::size_t> invocations_{0};
};

}  // namespace

int runServer(const Options& options) {
  Result<std::string> executable = resolveExecutable(options.function);
  if (!executable.ok()) {
    std::fprintf(stderr, "ozo-invoke: cannot start the workers: %s\n", executable.error().message().c_str());
    return kExitWorkerDied;
  }
  Server server(options, *executable);
  return server.run();
}

}  // namespace ozo::invoke
