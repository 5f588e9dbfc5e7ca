#include "ozo/client.h"

#include <stdio_ext.h>
#include <unistd.h>

#ifdef __GLIBCXX__
#include <ext/stdio_sync_filebuf.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <typeinfo>
#include <utility>

#include "ozo/internal/crash.h"
#include "ozo/internal/fd.h"
#include "ozo/internal/invoke.h"
#include "ozo/internal/request_context.h"
#include "ozo/internal/request_fields.h"
#include "ozo/internal/response_builder.h"
#include "ozo/internal/wire.h"

namespace ozo {
namespace {

// Whether `buffer` writes straight through stdio, as the standard C++
// streams do until sync_with_stdio(false) or rdbuf() gives them a buffer of
// their own: then flushing the stream is flushing stdio, and costs a call
// into stdio for nothing when stdio has nothing pending.
template <typename Char>
bool writesThroughStdio(const std::basic_streambuf<Char>& buffer) {
#ifdef __GLIBCXX__
  return typeid(buffer) == typeid(__gnu_cxx::stdio_sync_filebuf<Char>);
#else
  (void)buffer;
  return false;
#endif
}

// A flush that fails is ignored like a marker write that fails; with
// exceptions() set on the stream it throws, and that must not reach the
// loop either.
template <typename Char>
void flushUnlessThroughStdio(std::basic_ostream<Char>& stream) noexcept {
  const std::basic_streambuf<Char>* const buffer = stream.rdbuf();
  if (buffer == nullptr || writesThroughStdio(*buffer)) return;
  try {
    stream.flush();
  } catch (...) {
  }
}

// The marker must follow whatever the handler wrote through C or C++
// streams, narrow or wide, so both libraries' buffers go out first; stdio
// is flushed only when something is pending there.
void flushStandardStreams() noexcept {
  flushUnlessThroughStdio(std::cout);
  flushUnlessThroughStdio(std::clog);
  flushUnlessThroughStdio(std::cerr);
  flushUnlessThroughStdio(std::wcout);
  flushUnlessThroughStdio(std::wclog);
  flushUnlessThroughStdio(std::wcerr);
  if (__fpending(stdout) != 0) std::fflush(stdout);
  if (__fpending(stderr) != 0) std::fflush(stderr);
}

}  // namespace

struct OzoClient::State {
  State(const RuntimeConfig& config, std::size_t bufferSize)
      : config(config),
        reader(std::make_unique<internal::Descriptor>(config.InvokePipe(), "invoke-pipe")),
        // Memory follows the requests seen, not the limit, so any limit
        // can be asked for.
        bufrd(bufferSize, MAX_INVOKE_EVENT_LENGTH),
        // Escaping lengthens an echoed event's bytes; twice the smallest
        // line leaves room for that and for encoding's growth steps
        // without a reallocation, whose copy would hold two lines' pages
        // at once. Reserved, it costs nothing until a response uses it.
        responseLine(2 * MAX_INVOKE_EVENT_LENGTH) {
    if (config.ResponsePipe() == config.InvokePipe()) {
      writer = reader.get();
    } else {
      ownWriter = std::make_unique<internal::Descriptor>(config.ResponsePipe(), "response-pipe");
      writer = ownWriter.get();
    }
  }

  Error recvRequest();
  void invokeFunction();
  Error sendResponse();
  void close();

  const RuntimeConfig& config;
  std::unique_ptr<internal::Descriptor> reader;
  internal::LineReader bufrd;
  // The response stream: `reader` itself when one descriptor serves both
  // directions, else `ownWriter`.
  internal::Descriptor* writer = nullptr;
  std::unique_ptr<internal::Descriptor> ownWriter;
  // One of each for every invocation, refilled each time: their strings
  // keep their capacity, so a worker serving large events allocates (and
  // faults pages in) once, not on every invocation.
  InvokeRequest request;
  Credential credential;
  InvokeResponse response;
  // When the request's line was read: its deadline counts from there.
  std::chrono::steady_clock::time_point lineReadAt;
  // Refers to request and credential for each invocation.
  internal::RequestContext context{config};
  // The event's bytes: in the line buffer, decoded where they were read,
  // or (text that is not valid UTF-8) in request.EventObject.
  std::span<char> event;
  // The handler's output goes straight into the response line.
  internal::ResponseBuilder responseLine;
  // The start of the failed response a crash would send, encoded before
  // the handler runs; reused like `line`.
  std::string crashPrefix;
};

Error OzoClient::State::recvRequest() {
  if (reader == nullptr) return Error::FromErrno("read", "invoke-pipe", EBADF);
  Result<std::span<char>> got = bufrd.readLine(*reader);
  if (!got.ok()) return got.error();
  lineReadAt = std::chrono::steady_clock::now();
  return internal::decodeRequestInPlace(*got, request, event);
}

void OzoClient::State::invokeFunction() {
  internal::fillCredential(request, credential);
  context.Refer({.request = request,
                 .credential = credential,
                 .deadline = internal::deadlineAfter(lineReadAt, request.FunctionTimeout)});
  crashPrefix.clear();
  internal::appendCrashResponsePrefix(request.RequestID, crashPrefix);
  internal::noticeLoadedModules();
  const internal::CrashReportScope crashReport(crashPrefix, writer == nullptr ? -1 : writer->get());
  responseLine.begin(request.RequestID, std::string_view(event.data(), event.size()));
  if (InvokeHandler* handler = GetInvokeHandler(config.Handler()); handler != nullptr) {
    internal::runHandler(*handler, event, context, responseLine, response);
  } else {
    internal::failNoHandler(config.Handler(), response);
  }
}

Error OzoClient::State::sendResponse() {
  const std::string_view line = responseLine.finish(response);
  flushStandardStreams();
  static constexpr std::string_view kMarker("\0", 1);
  (void)internal::writeStandardStream(STDOUT_FILENO, kMarker);
  (void)internal::writeStandardStream(STDERR_FILENO, kMarker);
  if (writer == nullptr) return Error::FromErrno("write", "response-pipe", EBADF);
  return writer->writeAll(line);
}

void OzoClient::State::close() {
  if (reader != nullptr) (void)reader->close();
  if (ownWriter != nullptr) (void)ownWriter->close();
  reader.reset();
  ownWriter.reset();
  writer = nullptr;
}

OzoClient::OzoClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
OzoClient::OzoClient(OzoClient&&) noexcept = default;
OzoClient& OzoClient::operator=(OzoClient&&) noexcept = default;
OzoClient::~OzoClient() { Close(); }

Error OzoClient::WaitInvoke() {
  // The runtime's own steps throw only when memory runs out (a request's
  // strings, the response line); a handler's exceptions never get here.
  try {
    for (;;) {
      if (Error err = state_->recvRequest(); !err.ok()) return err;
      state_->invokeFunction();
      if (Error err = state_->sendResponse(); !err.ok()) return err;
    }
  } catch (...) {
    return Error::FromErrno("serve", "request", ENOMEM);
  }
}

void OzoClient::Close() {
  if (state_ != nullptr) state_->close();
}

OzoClient NewOzoClient(const RuntimeConfig& config, std::int64_t maxEventSize) {
  internal::installSigpipeFilter();
  internal::installCrashHandlers();
  const std::size_t bufferSize = maxEventSize > static_cast<std::int64_t>(MAX_INVOKE_EVENT_LENGTH)
                                     ? static_cast<std::size_t>(maxEventSize)
                                     : MAX_INVOKE_EVENT_LENGTH;
  return OzoClient(std::make_unique<OzoClient::State>(config, bufferSize));
}

}  // namespace ozo
