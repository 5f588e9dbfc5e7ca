#include "tools/ozo-invoke/serve.h"

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <any>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "ozo/internal/parse_int.h"
#include "ozo/internal/utf8.h"
#include "tools/ozo-invoke/http/server.h"
#include "tools/ozo-invoke/invoker.h"
#include "tools/ozo-invoke/launch.h"
#include "tools/ozo-invoke/platform.h"
#include "tools/ozo-invoke/pool.h"

namespace ozo::invoke {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A body longer than a whole request line can never be sent.
constexpr std::size_t kBodyLimit = MAX_INVOKE_EVENT_LENGTH;
// Longer request ids are refused: an id is a name, not a payload.
constexpr std::size_t kRequestIdLimit = 1024;
// After the workers stopped, answers already made get this long to reach
// their clients.
constexpr auto kDeliveryGrace = 2s;

constexpr std::string_view kOutcomeHeader = "Ozo-Outcome";

// What goes back to the client.
struct Answer {
  int status = 200;
  std::string outcome = "success";
  std::string body;
  bool text = false;         // the server's or the handler's text, not a result
  bool retryLater = false;   // Retry-After: 1
  bool close = false;        // Connection: close
  std::vector<OutField> fields;  // a mapped response's own (--http-events, --cloudevents)
};

Answer problemAnswer(int status, std::string outcome, std::string message) {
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
      answer.status = 500;
      answer.outcome = isAbnormalFailure(result.response.FuncError) ? "abnormal" : "error";
      answer.body = result.response.FuncError;
      answer.text = true;
      return answer;
    }
    case CallOutcome::kTooLong:
      return problemAnswer(413, "too-large", result.problem);
    case CallOutcome::kTimedOut:
      return problemAnswer(504, "timeout", result.problem);
    case CallOutcome::kWorkerDied:
      return problemAnswer(502, "worker-died", result.problem);
    case CallOutcome::kNoWorker:
      return problemAnswer(502, "no-worker", result.problem);
    case CallOutcome::kBadResponse:
      return problemAnswer(502, "bad-response", result.problem);
    case CallOutcome::kBusy: {
      Answer answer = problemAnswer(503, "busy", result.problem);
      answer.retryLater = true;
      return answer;
    }
    case CallOutcome::kStopped: {
      Answer answer = problemAnswer(503, "stopping", result.problem);
      answer.close = true;
      return answer;
    }
  }
  return problemAnswer(500, "bad-response", "unknown outcome");
}

// Writes whole blocks to standard error, one at a time, so lines from
// different threads never mix.
class Log {
 public:
  // One write may take part of the block: if 60 of 100 bytes went out, the loop goes on with the
  // other 40, still under the lock. On an error other than an interruption the rest is dropped.
  void write(std::string_view block) {
    const std::lock_guard<std::mutex> lock(mutex_);
    while (!block.empty()) {
      const ssize_t n = ::write(STDERR_FILENO, block.data(), block.size());
      // Tested before the general failure below, because an interrupted write is simply repeated.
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

// The request id as the worker will see it: the request line carries
// every byte that is not part of valid UTF-8 as U+FFFD, so the id answered
// with, and compared with the worker's, is that one.
std::string asWorkerSeesIt(std::string_view id) {
  std::string normal;
  normal.reserve(id.size());
  const auto* p = reinterpret_cast<const unsigned char*>(id.data());
  const unsigned char* const end = p + id.size();
  while (p < end) {
    const std::size_t length = internal::utf8SequenceLength(p, end);
    if (length == 0) {
      normal += "\xEF\xBF\xBD";
      ++p;
    } else {
      normal.append(reinterpret_cast<const char*>(p), length);
      p += length;
    }
  }
  return normal;
}

// What is wrong with a request id a client sent, or null. The HTTP layer
// already refused the other control characters.
const char* requestIdProblem(std::string_view id) {
  if (id.size() > kRequestIdLimit) return "is longer than 1024 bytes";
  if (id.find_first_of(" \t") != std::string_view::npos) return "holds whitespace";
  return nullptr;
}

// A request as far as its headers say: which request, of which function.
struct Prepared {
  std::string id;  // empty: a fresh one is to be made
  host::FunctionDescription function;
  std::optional<Answer> refusal;
};

// The request as the platform mappings see it; `fields` holds the views
// and must outlive the result.
RequestView viewOf(const http::Request& request, std::vector<FieldView>& fields) {
  fields.clear();
  fields.reserve(request.fields.size());
  for (const http::Field& field : request.fields) fields.push_back({field.name, field.value});
  return {request.method, request.path, request.query, fields, request.body};
}

// Appends the mapping's fields to a response's.
void appendFields(std::vector<http::Field>& into, std::vector<OutField> fields) {
  for (OutField& field : fields) into.push_back({std::move(field.name), std::move(field.value)});
}

// What the endpoint keeps of an exchange for its report.
struct Note {
  std::string id;
  std::string outcome;
  std::optional<CallResult> result;
};

// "2027-01-04T12:17:09.123Z"
std::string utcTimestamp(std::chrono::system_clock::time_point when) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[40];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(ms % 1000));
  return text;
}

// "0.312ms"
std::string compactMilliseconds(std::chrono::microseconds duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3fms", static_cast<double>(duration.count()) / 1000.0);
  return text;
}

// The application behind the HTTP server: requests into pool calls, call
// results into answers, and one report per exchange.
class Endpoint final : public http::Application {
 public:
  Endpoint(const Options& options, const std::string& executable, Log& log)
      : options_(options),
        defaults_(describeFunction(options, executable)),
        credentials_(credentialsFromEnvironment()),
        log_(log) {}

  void usePool(WorkerPool& pool) { pool_ = &pool; }
  void beginStop() { stopping_ = true; }
  std::size_t invocations() const { return invocations_; }

  std::optional<http::Response> answerAtOnce(const http::Request& request) override {
    // Probes and preflights: answered here, never queued, and without a
    // note, so not in the access log. Only a preflight reads the fields.
    std::vector<FieldView> fields;
    const RequestView view = request.method == "OPTIONS" ? viewOf(request, fields)
                                                         : RequestView{request.method, request.path, {}, {}, {}};
    if (std::optional<MappedResponse> own = answerItself(options_, view, !stopping_)) {
      http::Response response;
      response.status = own->status;
      appendFields(response.fields, std::move(own->fields));
      appendFields(response.fields, corsFields(options_));
      response.body = std::move(own->body);
      response.close = stopping_;
      return response;
    }
    Prepared prepared = prepare(request);
    if (stopping_) {
      prepared.refusal = stoppingAnswer();
    } else if (!methodIsServed(options_, request.method)) {
      prepared.refusal = problemAnswer(405, "bad-request", visible(request.method) + " is not served: POST the event as the body");
    }
    if (!prepared.refusal) return std::nullopt;
    return respond(std::move(prepared.id), std::move(*prepared.refusal), std::nullopt);
  }

  http::Response invoke(http::Request& request) override {
    Prepared prepared = prepare(request);
    if (prepared.refusal) return respond(std::move(prepared.id), std::move(*prepared.refusal), std::nullopt);
    // Plain --serve: the body itself is the event.
    const bool mapped = options_.httpEvents || options_.cloudEvents;
    Invocation invocation;
    if (mapped) {
      std::vector<FieldView> fields;
      std::variant<Invocation, Refusal> made = invocationFor(options_, viewOf(request, fields));
      if (const Refusal* refusal = std::get_if<Refusal>(&made)) {
        return respond(std::move(prepared.id),
                       problemAnswer(refusal->status, "bad-request", visible(refusal->message)), std::nullopt);
      }
      invocation = std::get<Invocation>(std::move(made));
    }
    const std::string* context = request.field(kClientContextHeader.name);
    Call call;
    call.function = std::move(prepared.function);
    call.request = makeRequest({.id = prepared.id,
                                .event = mapped ? invocation.event : request.body,
                                .clientContext = invocation.clientContext ? *invocation.clientContext
                                                 : context != nullptr     ? *context
                                                                          : options_.clientContext,
                                .credentials = credentials_,
                                .function = call.function,
                                .timeout = options_.timeout});
    request.body = std::string();
    invocation.event = std::string();
    CallResult result = pool_->Run(call);
    if (result.workerPid > 0) ++invocations_;
    Answer answer = answerFor(result);
    if (answer.status == 200 && (mapped || !options_.contentType.empty())) {
      mapResult(invocation, call.function.name, answer);
    }
    return respond(std::move(prepared.id), std::move(answer), std::move(result));
  }

  http::Response refusal(int status, std::string_view reason) override {
    Answer answer;
    if (status == 413) {
      answer = problemAnswer(413, "too-large",
                             std::string(reason) + ": the event does not fit a request line: a worker accepts " +
                                 std::to_string(MAX_INVOKE_EVENT_LENGTH - 1) +
                                 " bytes at most, the event's JSON escaping and the other fields included");
    } else if (status == 503) {
      answer = problemAnswer(503, "busy", std::string(reason));
      answer.retryLater = true;
    } else {
      answer = problemAnswer(status, "bad-request", std::string(reason));
    }
    answer.close = true;
    return respond({}, std::move(answer), std::nullopt);
  }

  void completed(const http::Request& request, const http::Response& response,
                 const http::ExchangeRecord& record) override {
    const Note* note = std::any_cast<Note>(&response.note);
    if (note != nullptr) report(*note, response.status, request, record);
  }

 private:
  // The request id and the function from the headers, the options' where
  // they say nothing; or why the request is refused.
  Prepared prepare(const http::Request& request) const {
    Prepared prepared;
    prepared.function = defaults_;
    for (const ServeHeader& header : kServeHeaders) {
      if (request.fieldValues(header.name).size() > 1) {
        prepared.refusal = problemAnswer(400, "bad-request", std::string(header.name) + " given more than once");
        return prepared;
      }
    }
    const std::string* id = request.field(kRequestIdHeader.name);
    if (id != nullptr && !id->empty()) {
      if (const char* problem = requestIdProblem(*id)) {
        prepared.refusal = problemAnswer(400, "bad-request", std::string(kRequestIdHeader.name) + " " + problem);
        return prepared;
      }
      prepared.id = asWorkerSeesIt(*id);
    } else if (!options_.requestId.empty()) {
      prepared.id = options_.requestId;
    } else if (Result<std::string> fresh = randomUuid(); fresh.ok()) {
      prepared.id = std::move(fresh).value();
    }
    // In a container the image fixes the function: clients of a public
    // service must not pick another handler or memory size.
    if (options_.inContainer) return prepared;
    if (std::string problem = describeFromHeaders(request, prepared.function); !problem.empty()) {
      prepared.refusal = problemAnswer(400, "bad-request", problem);
    }
    return prepared;
  }

  // The function as the request's headers describe it, the options'
  // description where they say nothing. Returns what is wrong with them.
  std::string describeFromHeaders(const http::Request& request, host::FunctionDescription& function) const {
    auto header = [&request](const ServeHeader& which) { return request.field(which.name); };
    if (const std::string* handler = header(kHandlerHeader)) function.handler = *handler;
    if (const std::string* version = header(kFunctionVersionHeader)) function.version = *version;
    if (const std::string* name = header(kFunctionNameHeader)) {
      function.name = *name;
      if (options_.functionJev.empty()) function.jev = *name;
    }
    if (const std::string* jev = header(kFunctionJevHeader)) function.jev = *jev;
    if (const std::string* memory = header(kMemoryHeader)) {
      const internal::ParsedInt parsed = internal::parseInt64(*memory);
      if (!parsed.error.ok() || parsed.value < 1) {
        return std::string(kMemoryHeader.name) + ": \"" + visible(*memory) +
               "\" is not a positive whole number of megabytes";
      }
      function.memoryMB = parsed.value;
    }
    return {};
  }

  // A successful result as the mode answers it (platform.h); a result that
  // describes a response that cannot be sent is the function's fault: 502.
  void mapResult(const Invocation& invocation, std::string_view functionName, Answer& answer) const {
    std::string replyId;
    if (invocation.cloudEvent && !options_.replyType.empty()) {
      if (Result<std::string> fresh = randomUuid(); fresh.ok()) replyId = std::move(fresh).value();
    }
    Result<MappedResponse> mapped =
        answerForResult(options_, invocation, std::move(answer.body), replyId, functionName);
    if (!mapped.ok()) {
      answer = problemAnswer(502, "bad-response", visible(mapped.error().message()));
      return;
    }
    answer.status = mapped->status;
    answer.fields = std::move(mapped->fields);
    answer.body = std::move(mapped->body);
  }

  static Answer stoppingAnswer() {
    Answer answer = problemAnswer(503, "stopping", "the server is stopping");
    answer.close = true;
    return answer;
  }

  http::Response respond(std::string id, Answer answer, std::optional<CallResult> result) const {
    http::Response response;
    response.status = answer.status;
    appendFields(response.fields, std::move(answer.fields));
    appendFields(response.fields, corsFields(options_));
    if (!id.empty()) response.fields.push_back({std::string(kRequestIdHeader.name), id});
    response.fields.push_back({std::string(kOutcomeHeader), answer.outcome});
    if (answer.text) response.fields.push_back({"Content-Type", "text/plain; charset=utf-8"});
    if (answer.retryLater) response.fields.push_back({"Retry-After", "1"});
    if (answer.status == 405) response.fields.push_back({"Allow", "POST"});
    response.close = answer.close;
    response.body = std::move(answer.body);
    response.note = Note{std::move(id), std::move(answer.outcome), std::move(result)};
    return response;
  }

  // The worker's output lines, the error text of a failure, and the
  // request's line of the access log.
  void report(const Note& note, int status, const http::Request& request, const http::ExchangeRecord& record) {
    if (status == 200 && options_.quiet) return;
    const std::string id = visible(note.id);
    const CallResult* result = note.result ? &*note.result : nullptr;
    std::string block;
    if (result != nullptr) {
      appendOutput(block, "[" + id + " stdout] ", result->stdoutChunk);
      appendOutput(block, "[" + id + " stderr] ", result->stderrChunk);
      if (!result->response.Success) appendPrefixedLines(block, "[" + id + " error] ", result->response.FuncError);
    }
    auto orDash = [](const std::string& text) { return text.empty() ? std::string("-") : visible(text); };
    block += "ozo-invoke: request " + orDash(note.id) + ": " + std::to_string(status) + " " + note.outcome +
             "; time=" + utcTimestamp(record.started) + " client=" + orDash(request.client) +
             " method=" + orDash(request.method) + " target=" + orDash(request.target) +
             " in=" + std::to_string(record.bytesIn) + " out=" + std::to_string(record.bytesOut) +
             " queued=" + compactMilliseconds(record.queued) + " invoking=" + compactMilliseconds(record.invoking);
    if (result != nullptr && result->workerPid > 0) {
      block += " worker=" + std::to_string(result->workerPid);
      if (result->peakRssKiB >= 0) {
        std::string memory = formatMemory(result->peakRssKiB);
        std::erase(memory, ' ');
        block += " peak=" + memory;
      }
    }
    if (result != nullptr && !result->problem.empty()) block += "; " + result->problem;
    if (result != nullptr && !result->afterwards.empty()) block += "; " + result->afterwards;
    block += '\n';
    log_.write(block);
  }

  const Options& options_;
  const host::FunctionDescription defaults_;
  const Credentials credentials_;
  Log& log_;
  WorkerPool* pool_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> invocations_{0};
};

const char* signalName(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
  }
}

// Kills every child's process group (each worker leads its own) and the
// child itself, from the kernel's list of this process's children.
void killWorkerGroups() {
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return;
  while (const dirent* task = ::readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    std::FILE* children = std::fopen(("/proc/self/task/" + std::string(task->d_name) + "/children").c_str(), "r");
    if (children == nullptr) continue;
    long pid = 0;
    while (std::fscanf(children, "%ld", &pid) == 1) {
      ::kill(static_cast<pid_t>(-pid), SIGKILL);
      ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    std::fclose(children);
  }
  ::closedir(tasks);
}

class Server {
 public:
  Server(const Options& options, std::string executable)
      : options_(options), executable_(std::move(executable)), endpoint_(options, executable_, log_) {}

  int run() {
    // SIGUSR1 is the stop's own word that it is done.
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) sigaddset(&signals, signal);
    // Every thread started from here on keeps them blocked; this one waits
    // for them. Workers start with no signal blocked.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    if (!startPool() || !startHttp()) return kExitWorkerDied;

    const int first = nextStopSignal(signals);
    endpoint_.beginStop();
    http_->beginStop();
    log_.write(std::string("ozo-invoke: ") + signalName(first) +
               ": stopping: no new connections, running invocations get " + formatDuration(options_.grace) +
               " (a second signal ends them at once)\n");
    const pthread_t self = pthread_self();
    std::atomic<bool> stopped{false};
    std::thread stop([&] {
      pool_->Stop(options_.grace);
      http_->finish(kDeliveryGrace);
      stopped = true;
      pthread_kill(self, SIGUSR1);
    });
    while (true) {
      int signal = 0;
      if (sigwait(&signals, &signal) != 0) continue;
      if (signal == SIGUSR1) {
        if (stopped) break;
        continue;
      }
      log_.write(std::string("ozo-invoke: ") + signalName(signal) +
                 " again: ending now; the workers' process groups are killed\n");
      killWorkerGroups();
      std::_Exit(128 + signal);
    }
    stop.join();
    const std::size_t count = endpoint_.invocations();
    log_.write("ozo-invoke: stopped after " + std::to_string(count) + (count == 1 ? " invocation\n" : " invocations\n"));
    return kExitSucceeded;
  }

 private:
  static int nextStopSignal(const sigset_t& signals) {
    while (true) {
      int signal = 0;
      if (sigwait(&signals, &signal) == 0 && signal != SIGUSR1) return signal;
    }
  }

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
    Result<std::unique_ptr<WorkerPool>> started =
        WorkerPool::Start(std::move(pool), describeFunction(options_, executable_));
    if (!started.ok()) {
      log_.write("ozo-invoke: cannot start the workers: " + started.error().message() + "\n");
      return false;
    }
    pool_ = std::move(started).value();
    endpoint_.usePool(*pool_);
    return true;
  }

  bool startHttp() {
    http::ServerOptions server;
    server.address = options_.listenAddress;
    server.port = options_.port;
    server.requestTimeout = options_.clientTimeout;
    server.idleTimeout = options_.clientTimeout;
    // One thread for every call the pool takes (running or in its queue),
    // and one more, so that a call past those finds the queue full (503)
    // rather than waiting unseen in front of it.
    server.invocationThreads = pool_->workers() + static_cast<std::size_t>(options_.queueLimit) + 1;
    server.limits.body = kBodyLimit;
    const bool v6 = options_.listenAddress.find(':') != std::string::npos;
    const std::string where = (v6 ? "[" + options_.listenAddress + "]" : options_.listenAddress);
    Result<std::unique_ptr<http::Server>> started = http::Server::Start(server, endpoint_);
    if (!started.ok()) {
      log_.write("ozo-invoke: cannot listen on " + where + ":" + std::to_string(options_.port) + "\nozo-invoke: " +
                 started.error().message() + "\n");
      pool_->Stop(0ms);
      return false;
    }
    http_ = std::move(started).value();
    log_.write("ozo-invoke: listening on http://" + where + ":" + std::to_string(http_->port()) + " (" +
               std::to_string(pool_->workers()) + (pool_->workers() == 1 ? " worker" : " workers") + " of " +
               executable_ + ")\n");
    return true;
  }

  const Options& options_;
  const std::string executable_;
  Log log_;
  Endpoint endpoint_;
  std::unique_ptr<WorkerPool> pool_;
  std::unique_ptr<http::Server> http_;
};
}  // namespace

int runServer(const Options& given) {
  Options options = given;
  if (options.inContainer) {
    if (Error error = usePortVariable(std::getenv("PORT"), options); !error.ok()) {
      std::fprintf(stderr, "ozo-invoke: %s\n", error.message().c_str());
      return kExitUsage;
    }
  }
  Result<std::string> executable = resolveExecutable(options.function);
  if (!executable.ok()) {
    std::fprintf(stderr, "ozo-invoke: cannot start the workers: %s\n", executable.error().message().c_str());
    return kExitWorkerDied;
  }
  Server server(options, *executable);
  return server.run();
}

}  // namespace ozo::invoke
