// The host library against workers that misbehave: whatever a worker
// writes, the host keeps a bounded part of it, splits it in linear time,
// attributes its end truthfully and leaves nothing of it running.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/worker.h"
#include "test/support/worker.h"

namespace ozo {
namespace {

using host::ExitStatus;
using host::HostLimits;
using host::OutputChunk;
using host::Response;
using host::StandardStream;
using host::Worker;
using host::WorkerOptions;
using namespace std::chrono_literals;
using test::kWait;

WorkerOptions hostile(const std::vector<std::string>& args, HostLimits limits = {}) {
  WorkerOptions options;
  options.executable = OZO_HOSTILE_WORKER;
  options.argv = {OZO_HOSTILE_WORKER};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.limits = limits;
  host::FunctionDescription function;
  function.handler = "any";
  options.environment = host::WorkerEnvironment(function, options);
  return options;
}

InvokeRequest request(std::string id) {
  InvokeRequest r;
  r.RequestID = std::move(id);
  return r;
}

// Whether `pid` is gone or a zombie, waiting for it up to the deadline.
bool endsWithin(pid_t pid, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    bool alive = false;
    while (std::getline(status, line)) {
      if (line.rfind("State:", 0) == 0) alive = line.find('Z') == std::string::npos;
    }
    if (!alive) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

long peakRssKiB() {
  rusage usage{};
  return getrusage(RUSAGE_SELF, &usage) == 0 ? usage.ru_maxrss : 0;
}

TEST(HostOutput, ZeroBytesAreSplitInLinearTimeAndTakenWithTheirInvocation) {
  // A million markers: quadratic splitting takes hours here.
  constexpr long kZeros = 1000000;
  std::optional<Worker> worker = test::startWorker(hostile({"zeros", std::to_string(kZeros)}));
  ASSERT_TRUE(worker);
  Result<Response> response = test::call(*worker, request("z-1"));
  ASSERT_TRUE(response.ok()) << response.error().message();
  EXPECT_EQ(response->stdoutMarkers, static_cast<std::size_t>(kZeros) + 1);
  const std::size_t inWindow = response->stdoutMarkers - worker->Stdout().markersTaken();
  const OutputChunk taken = worker->TakeOutput(StandardStream::kStdout, inWindow);
  EXPECT_EQ(taken.markers, inWindow);
  EXPECT_EQ(taken.bytes, std::string(kZeros, '\0')) << "the worker's zeros stay, the runtime's marker goes";
  EXPECT_EQ(worker->Stdout().markerCount(), 0u);
  EXPECT_EQ(worker->Stdout().markersTaken(), inWindow);
  // The next invocation is attributed as usual.
  response = test::call(*worker, request("z-2"));
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(response->stdoutMarkers, 2 * inWindow);
}

TEST(HostOutput, WhatExceedsTheHeldBoundIsCountedNotKept) {
  constexpr long kBytes = 8 << 20;
  HostLimits limits;
  limits.heldOutput = 64 << 10;
  struct Case {
    const char* rule;
    const char* mode;
    StandardStream stream;
  };
  const Case cases[] = {
      {"a flood of stdout without markers", "flood", StandardStream::kStdout},
      {"a flood of stderr without markers", "flood", StandardStream::kStderr},
      {"output over many chunks", "marked-output", StandardStream::kStdout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    std::optional<Worker> worker = test::startWorker(hostile({c.mode, std::to_string(kBytes)}, limits));
    ASSERT_TRUE(worker);
    Result<Response> response = test::call(*worker, request("f-1"));
    ASSERT_TRUE(response.ok()) << response.error().message();
    const host::CapturedOutput& output = worker->Output(c.stream);
    const std::uint64_t delivered = output.delivered();
    EXPECT_GE(delivered, static_cast<std::uint64_t>(kBytes));
    EXPECT_EQ(output.omitted() + output.bytes().size(), delivered);
    const OutputChunk taken = worker->TakeOutput(c.stream, SIZE_MAX);
    EXPECT_EQ(taken.bytes.size() + taken.omitted, delivered) << "every byte is held or counted";
    EXPECT_GE(taken.bytes.size(), limits.heldOutput);
    EXPECT_LE(taken.bytes.size(), limits.heldOutput + taken.markers);
    EXPECT_EQ(taken.bytes.substr(0, 4), "abcd") << "a chunk keeps its first bytes";
  }
}

TEST(HostResponses, ALineOverTheLimitIsSkippedAndTheWorkerServesOn) {
  HostLimits limits;
  limits.responseLine = 1 << 20;
  std::optional<Worker> worker = test::startWorker(hostile({"huge-response", std::to_string(16 << 20)}, limits));
  ASSERT_TRUE(worker);
  for (const char* id : {"big-1", "big-2"}) {
    SCOPED_TRACE(id);
    Result<Response> response = test::call(*worker, request(id));
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error().code(), ErrorCode::kMessageTooLong) << response.error().message();
    EXPECT_EQ(worker->PendingResponseBytes(), 0u);
  }
}

TEST(HostResponses, ALineThatNeverEndsIsCountedWhileTheHostWaits) {
  HostLimits limits;
  limits.responseLine = 1 << 20;
  std::optional<Worker> worker = test::startWorker(hostile({"endless-response"}, limits));
  ASSERT_TRUE(worker);
  const long before = peakRssKiB();
  ASSERT_TRUE(worker->Send(request("e-1"), kWait).ok());
  // Until well past the limit: the host must keep reading, holding nothing.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (worker->PendingResponseBytes() < 64u << 20) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << worker->PendingResponseBytes();
    ASSERT_TRUE(worker->Pump(10ms).ok());
    ASSERT_FALSE(worker->Reaped());
  }
  EXPECT_EQ(worker->QueuedResponses(), 0u);
  EXPECT_LT(peakRssKiB() - before, 32 << 10) << "the line is not held";
}

TEST(HostResponses, ResponsesNoRequestAskedForAreBoundedAndCounted) {
  constexpr long kExtra = 200000;
  std::optional<Worker> worker = test::startWorker(hostile({"stray-responses", std::to_string(kExtra)}));
  ASSERT_TRUE(worker);
  ASSERT_TRUE(worker->Send(request("s-1"), kWait).ok());
  ASSERT_TRUE(worker->CloseInvoke().ok());
  Result<ExitStatus> status = worker->WaitExit(kWait);
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_GT(worker->DroppedResponses(), 0u);
  EXPECT_LT(worker->QueuedResponses() * 64, HostLimits().responseLine + 64);
  EXPECT_EQ(worker->QueuedResponses() + worker->DroppedResponses(), static_cast<std::size_t>(kExtra) + 1);
}

TEST(HostEnd, AWorkersEndIsSeenByTheWaitInProgressAndTellsHowItEnded) {
  struct Case {
    const char* rule;
    const char* mode;
    bool exited;
    int codeOrSignal;
    bool answered;
    bool terminated;
  };
  const Case cases[] = {
      {"exits while a child holds its pipes", "fork-holds-pipes", true, 0, false, true},
      {"is killed mid-invocation", "killed", false, SIGKILL, false, true},
      {"exits after an answer without a line feed", "unterminated-exit", true, 0, true, false},
      {"exits at once", "exit-at-once", true, 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    std::optional<Worker> worker = test::startWorker(hostile({c.mode}));
    ASSERT_TRUE(worker);
    (void)worker->Send(request("end-1"), kWait);
    Result<Response> response = worker->Receive(kWait);
    ASSERT_EQ(response.ok(), c.answered) << (response.ok() ? response->line : response.error().message());
    if (response.ok()) {
      EXPECT_EQ(response->message.RequestID, "end-1");
      EXPECT_EQ(response->terminated, c.terminated);
    } else {
      EXPECT_EQ(response.error().code(), ErrorCode::kEndOfInput) << response.error().message();
    }
    Result<ExitStatus> status = worker->WaitExit(kWait);
    ASSERT_TRUE(status.ok()) << status.error().message();
    EXPECT_EQ(status->exited, c.exited);
    EXPECT_EQ(c.exited ? status->code : status->signal, c.codeOrSignal);
  }
}

TEST(HostEnd, NothingTheWorkerStartedOutlivesIt) {
  std::optional<Worker> worker = test::startWorker(hostile({"fork-holds-pipes"}));
  ASSERT_TRUE(worker);
  ASSERT_TRUE(worker->Send(request("g-1"), kWait).ok());
  Result<ExitStatus> status = worker->WaitExit(kWait);
  ASSERT_TRUE(status.ok()) << status.error().message();
  const std::string err = worker->Stderr().bytes();
  ASSERT_EQ(err.rfind("child ", 0), 0u) << err;
  const pid_t child = static_cast<pid_t>(std::atol(err.c_str() + 6));
  ASSERT_GT(child, 0);
  EXPECT_TRUE(endsWithin(child, kWait)) << "the child " << child << " still runs";
}

TEST(HostEnd, DestroyingARunningWorkerKillsItsGroup) {
  std::optional<Worker> worker = test::startWorker(hostile({"fork-and-wait"}));
  ASSERT_TRUE(worker);
  ASSERT_TRUE(worker->Send(request("d-1"), kWait).ok());
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (worker->Stderr().pending().find('\n') == std::string_view::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    ASSERT_TRUE(worker->Pump(10ms).ok());
    ASSERT_FALSE(worker->Reaped());
  }
  const std::string err(worker->Stderr().pending());
  ASSERT_EQ(err.rfind("child ", 0), 0u) << err;
  const pid_t child = static_cast<pid_t>(std::atol(err.c_str() + 6));
  const pid_t pid = worker->pid();
  worker.reset();
  EXPECT_TRUE(endsWithin(pid, kWait));
  EXPECT_TRUE(endsWithin(child, kWait)) << "the child " << child << " still runs";
}

TEST(HostUsage, ThePeakIsTheWorkersOwnOrNone) {
  // The host's own memory at the spawn, which the worker's rusage shows.
  std::vector<char> ballast(96 << 20, 1);
  volatile char sink = 0;
  for (std::size_t i = 0; i < ballast.size(); i += 4096) sink = static_cast<char>(sink + ballast[i]);
  struct Case {
    const char* rule;
    const char* mode;
    bool sampled;
  };
  const Case cases[] = {
      {"sampled while it ran", "echo", true},
      {"ended before a sample", "exit-at-once", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    std::optional<Worker> worker = test::startWorker(hostile({c.mode}));
    ASSERT_TRUE(worker);
    std::int64_t live = 0;
    if (c.sampled) {
      ASSERT_TRUE(test::call(*worker, request("u-1")).ok());
      Result<host::ResourceUsage> usage = worker->Usage();
      ASSERT_TRUE(usage.ok()) << usage.error().message();
      live = usage->peakRssKiB;
      EXPECT_GT(live, 0);
      ASSERT_TRUE(worker->CloseInvoke().ok());
    }
    ASSERT_TRUE(worker->WaitExit(kWait).ok());
    Result<host::ResourceUsage> atEnd = worker->Usage();
    ASSERT_TRUE(atEnd.ok());
    if (c.sampled) {
      EXPECT_GE(atEnd->peakRssKiB, live);
      EXPECT_LT(atEnd->peakRssKiB, 32 << 10) << "not the host's " << (ballast.size() >> 10) << " KiB";
    } else {
      // Sampled only if its end took a sampling period (a loaded machine).
      EXPECT_LT(atEnd->peakRssKiB, 32 << 10) << "no figure rather than the host's";
    }
  }
}

}  // namespace
}  // namespace ozo
