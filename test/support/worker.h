// Helpers shared by the end-to-end tests that drive workers through ozo_host.
#ifndef OZO_TEST_SUPPORT_WORKER_H_
#define OZO_TEST_SUPPORT_WORKER_H_

#include <chrono>
#include <optional>
#include <utility>

#include <gtest/gtest.h>

#include "host/worker.h"

namespace ozo::test {

// Bounds every wait so a fault fails the test instead of hanging it; far
// above what any step takes, sanitizers included.
inline constexpr std::chrono::milliseconds kWait = std::chrono::seconds(20);

// The started worker, or none after recording the failure.
inline std::optional<host::Worker> startWorker(const host::WorkerOptions& options) {
  Result<host::Worker> worker = host::Worker::Start(options);
  EXPECT_TRUE(worker.ok()) << worker.error().message();
  if (!worker.ok()) return std::nullopt;
  return std::move(worker).value();
}

// Sends one request and waits for its response.
inline Result<host::Response> call(host::Worker& worker, const InvokeRequest& request) {
  if (Error err = worker.Send(request, kWait); !err.ok()) return err;
  return worker.Receive(kWait);
}

}  // namespace ozo::test

#endif  // OZO_TEST_SUPPORT_WORKER_H_
