// Wrappers of the two ways a thread is started (thread_stacks.h). Both
// forward to the real function through __real_, which the linker binds to
// it under --wrap; a wrapped start runs the thread's own function between
// installing its alternate stack and removing it.
#include "ozo/internal/thread_stacks.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <thread>
#include <utility>

namespace ozo::internal {
namespace {

// As the loop's thread's: room for the unwinder's state and the crash
// handler's frames.
constexpr std::size_t kSignalStackSize = 64 * 1024;

std::atomic<bool> gGiveStacks{false};

// The calling thread's alternate signal stack while this lives, unless it
// has one already. Mapped rather than allocated: only the pages a crash
// handler touches become resident.
class SignalStack {
 public:
  SignalStack() noexcept {
    stack_t current{};
    if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
    const std::size_t size = std::max<std::size_t>(kSignalStackSize, SIGSTKSZ);
    void* const memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return;
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = size;
    if (sigaltstack(&stack, nullptr) != 0) {
      munmap(memory, size);
      return;
    }
    memory_ = memory;
    size_ = size;
  }
  ~SignalStack() {
    if (memory_ == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(memory_, size_);
  }
  SignalStack(const SignalStack&) = delete;
  SignalStack& operator=(const SignalStack&) = delete;

 private:
  void* memory_ = nullptr;
  std::size_t size_ = 0;
};

struct ThreadStart {
  void* (*routine)(void*);
  void* arg;
};

void* startWithSignalStack(void* raw) {
  const ThreadStart start = *static_cast<ThreadStart*>(raw);
  delete static_cast<ThreadStart*>(raw);
  // Also removed when the thread ends by pthread_exit, which unwinds.
  const SignalStack stack;
  return start.routine(start.arg);
}

#ifdef __GLIBCXX__
// A std::thread's state, run on a stack of its own.
class StateWithSignalStack final : public std::thread::_State {
 public:
  explicit StateWithSignalStack(std::thread::_State_ptr state) : state_(std::move(state)) {}
  void _M_run() override {
    const SignalStack stack;
    state_->_M_run();
  }

 private:
  std::thread::_State_ptr state_;
};
#endif

}  // namespace

void giveNewThreadsSignalStacks() noexcept { gGiveStacks.store(true, std::memory_order_relaxed); }

}  // namespace ozo::internal

extern "C" int __real_pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                                     void* (*routine)(void*), void* arg);

extern "C" int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                                     void* (*routine)(void*), void* arg) {
  using ozo::internal::ThreadStart;
  ThreadStart* start = nullptr;
  if (ozo::internal::gGiveStacks.load(std::memory_order_relaxed)) start = new (std::nothrow) ThreadStart{routine, arg};
  // Out of memory: the thread starts without one.
  if (start == nullptr) return __real_pthread_create(thread, attributes, routine, arg);
  const int result = __real_pthread_create(thread, attributes, ozo::internal::startWithSignalStack, start);
  if (result != 0) delete start;
  return result;
}

#ifdef __GLIBCXX__
// std::thread::_M_start_thread(_State_ptr, void (*)()), which the
// constructor of std::thread (and of std::jthread), inline in the header,
// calls; with libstdc++.so the pthread_create behind it is the library's
// own call, which --wrap cannot reach. `self` is the std::thread.
#define OZO_THREAD_START _ZNSt6thread15_M_start_threadESt10unique_ptrINS_6_StateESt14default_deleteIS1_EEPFvvE
#define OZO_CONCAT_(a, b) a##b
#define OZO_CONCAT(a, b) OZO_CONCAT_(a, b)

extern "C" void OZO_CONCAT(__real_, OZO_THREAD_START)(std::thread* self, std::thread::_State_ptr state,
                                                      void (*depend)());

extern "C" void OZO_CONCAT(__wrap_, OZO_THREAD_START)(std::thread* self, std::thread::_State_ptr state,
                                                      void (*depend)()) {
  if (ozo::internal::gGiveStacks.load(std::memory_order_relaxed)) {
    state = std::make_unique<ozo::internal::StateWithSignalStack>(std::move(state));
  }
  OZO_CONCAT(__real_, OZO_THREAD_START)(self, std::move(state), depend);
}
#endif
