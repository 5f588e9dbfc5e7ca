// Crash answers: when the code of a running invocation ends the process by a
// fatal signal, the host still gets the invocation's end markers and one
// failed response naming the signal, before the process dies of it.
#ifndef OZO_INTERNAL_CRASH_H_
#define OZO_INTERNAL_CRASH_H_

#include <string>
#include <string_view>

namespace ozo::internal {

// Installs the crash handler for each of SIGSEGV, SIGBUS, SIGFPE, SIGILL
// and SIGABRT whose action is still the default, gives the calling thread
// an alternate signal stack (unless it has one) so a stack overflow is
// answered too, and the threads started from now on theirs (within the
// limits thread_stacks.h states: a thread a shared library starts itself
// has none, and a stack overflow on it ends the process unanswered), and
// records the loaded modules the answer names frames by.
// A handler installed later for one of these signals simply replaces this
// one. Outside a CrashReportScope the handler restores the default action
// and re-raises: the process dies as if it were not installed. The first
// call does the work; later calls do nothing. Not async-signal-safe.
void installCrashHandlers();

// Records the loaded modules again when objects were loaded or unloaded
// (with dlopen, dlclose) since they were last recorded, so frames in them
// are named by module and offset. Costs one dl_iterate_phdr call that
// stops at its first object when nothing changed. Before each invocation;
// does nothing before installCrashHandlers.
void noticeLoadedModules() noexcept;

// Appends the start of a failed response line for `requestId`, up to and
// including the opening quote of its "error" text.
void appendCrashResponsePrefix(std::string_view requestId, std::string& out);

// While one is alive, a crash on any thread is answered (a stack overflow
// on a thread without an alternate signal stack excepted, see
// installCrashHandlers): what the standard
// streams still buffer goes out (stdout's and stderr's FILE buffers, and
// the narrow C++ streams' own buffers after sync_with_stdio(false); not
// what wide streams buffer, which would need converting), then a zero byte
// on descriptors 1 and 2, then `responsePrefix`, the signal and a stack
// dump of raw addresses with module offsets, and the line's end on
// `responseFd`. Buffers are read without their locks: best effort.
// `responsePrefix` (from appendCrashResponsePrefix) must stay unchanged
// until the scope ends. Arming and disarming are memory writes only. At
// most one per process at a time; not movable.
class CrashReportScope {
 public:
  CrashReportScope(std::string_view responsePrefix, int responseFd) noexcept;
  ~CrashReportScope();
  CrashReportScope(const CrashReportScope&) = delete;
  CrashReportScope& operator=(const CrashReportScope&) = delete;
};

}  // namespace ozo::internal

#endif  // OZO_INTERNAL_CRASH_H_
