// Alternate signal stacks for the threads a function starts, so that a
// stack overflow on one of them is answered like one on the loop's thread:
// a thread without one dies at once of the overflow's SIGSEGV, as the
// kernel has nowhere to run the crash handler. A new thread's alternate
// stack is always disabled, so threads are started through wrappers
// (ozo::ozo's link options rename the references to pthread_create and to
// std::thread's start, --wrap) that give each one a stack of its own,
// freed when it ends.
//
// Covered: every thread started by code that the executable's link saw,
// through pthread_create or std::thread (std::jthread included), the C++
// library's own threads too where it is linked statically (-static,
// -static-libstdc++). Not covered: threads that a shared library starts
// by calling pthread_create itself (a dynamically loaded thread pool);
// their stack overflows end the process without an answer.
#ifndef OZO_INTERNAL_THREAD_STACKS_H_
#define OZO_INTERNAL_THREAD_STACKS_H_

namespace ozo::internal {

// From now on, threads started through the wrappers get alternate signal
// stacks; before, they are started unchanged. Async-signal-unsafe; cheap.
void giveNewThreadsSignalStacks() noexcept;

}  // namespace ozo::internal

#endif  // OZO_INTERNAL_THREAD_STACKS_H_
