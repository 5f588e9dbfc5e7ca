#include "ozo/internal/invoke.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <unwind.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <istream>
#include <ostream>
#include <span>
#include <streambuf>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

#include "ozo/internal/asan.h"
#include "ozo/internal/failure_headings.h"
#include "ozo/internal/handler_streams.h"
#include "ozo/internal/registry.h"
#include "ozo/internal/stack_dump.h"

#ifdef OZO_UNDER_ASAN
#include <sanitizer/asan_interface.h>
// AddressSanitizer's runtime defines __cxa_throw weakly too, and is linked
// first: ours must be strong to win (such links are never static), and
// does what its would before forwarding.
#define OZO_THROW_DEFINITION
#define OZO_BEFORE_FORWARDING_THROW() __asan_handle_no_return()
#else
#define OZO_THROW_DEFINITION [[gnu::weak]]
#define OZO_BEFORE_FORWARDING_THROW() (void)0
#endif

namespace ozo::internal {
namespace {

constexpr std::size_t kMaxThrowFrames = 64;
constexpr char kThrowSiteHeading[] = "stack trace at the throw site (most recent call first):";
constexpr char kUnrecordedHeading[] =
    "stack trace at the failure guard; the throw site was not recorded (most recent call first):";
static_assert(std::string_view(kThrowSiteHeading).starts_with(kStackTraceHeading) &&
              std::string_view(kUnrecordedHeading).starts_with(kStackTraceHeading));
constexpr char kExceptionMessageHeading[] = "message: ";
// The local opt-in to exception messages in dumps; see invoke.h.
constexpr char kShowMessagesVariable[] = "OZO_UNSAFE_EXCEPTION_MESSAGES";
constexpr std::size_t kShownMessageBytes = 1024;

// The newest exception this thread threw while a guard was active, with the
// code addresses of the frames between the throw and the guard.
struct ThrowSite {
  const void* object = nullptr;  // null: nothing recorded, or stale
  std::size_t depth = 0;
  void* frames[kMaxThrowFrames] = {};
};

// Initial-exec TLS: every throw reads these, and this model makes that a
// plain offset from the thread pointer instead of a call into the loader.
// While a guard is active on this thread, the canonical frame address of
// its frame that calls the handler, else null: the frames from there on
// are the runtime's, so unwinding stops there.
thread_local const void* tlsGuardFrame __attribute__((tls_model("initial-exec"))) = nullptr;
thread_local ThrowSite tlsThrowSite __attribute__((tls_model("initial-exec")));

struct Unwinding {
  ThrowSite& site;
  std::uintptr_t guardFrame;
  std::size_t skip;
};

_Unwind_Reason_Code recordFrame(_Unwind_Context* context, void* arg) {
  Unwinding& unwinding = *static_cast<Unwinding*>(arg);
  if (unwinding.skip > 0) {
    --unwinding.skip;
    return _URC_NO_REASON;
  }
  ThrowSite& site = unwinding.site;
  // The unwinder's CFA for a frame is its stack pointer at the call it
  // made: below the guard's frame for every frame the guard called, and
  // equal to it for the guard's caller, reached once the guard's own
  // frame, the last one recorded, is done.
  if (_Unwind_GetCFA(context) >= unwinding.guardFrame) {
    if (site.depth > 0) --site.depth;
    return _URC_END_OF_STACK;
  }
  int isExact = 0;
  const std::uintptr_t ip = _Unwind_GetIPInfo(context, &isExact);
  if (ip == 0 || site.depth == kMaxThrowFrames) return _URC_END_OF_STACK;
  // A return address belongs to the line after the call; one byte back is
  // the call itself, which is what the author wants to see.
  site.frames[site.depth++] = reinterpret_cast<void*>(isExact != 0 ? ip : ip - 1);
  return _URC_NO_REASON;
}

// Kept out of line so the frames to skip are exactly this one and the
// interposed __cxa_throw.
[[gnu::noinline]] void recordThrowSite(const void* object, const void* guardFrame) noexcept {
  ThrowSite& site = tlsThrowSite;
  site.object = object;
  site.depth = 0;
  Unwinding unwinding{site, reinterpret_cast<std::uintptr_t>(guardFrame), 2};
  _Unwind_Backtrace(recordFrame, &unwinding);
}

using CxaThrow = void (*)(void*, std::type_info*, void (*)(void*));
using CxaAllocateException = void* (*)(std::size_t);

// The C++ runtime's own entry points, behind the ones defined below.
template <typename Function>
Function nextDefinition(const char* name) noexcept {
  void* const found = dlsym(RTLD_NEXT, name);
  // Without the runtime's definition no exception can be thrown at all.
  if (found == nullptr) std::abort();
  Function function;
  std::memcpy(&function, &found, sizeof function);
  return function;
}

// The thrown object of the exception being handled: in the Itanium C++
// ABI runtimes (libstdc++ and libc++) std::exception_ptr is exactly a
// pointer to it, and the runtime offers no other way to get it.
const void* currentExceptionObject() noexcept {
  const std::exception_ptr current = std::current_exception();
  static_assert(sizeof current == sizeof(void*));
  const void* object = nullptr;
  std::memcpy(&object, static_cast<const void*>(&current), sizeof object);
  return object;
}

// The frames recorded for the exception being handled, or none when the
// record belongs to another exception (or to none).
std::span<void* const> throwSiteOfCurrentException(const ThrowSite& site) noexcept {
  if (site.object == nullptr || site.object != currentExceptionObject()) return {};
  return {site.frames, site.depth};
}

// Reads the event in place: the input stream is a view of the request's
// decoded bytes, not another copy.
class EventBuffer final : public std::streambuf {
 public:
  explicit EventBuffer(std::span<char> bytes) {
    char* begin = bytes.data();
    setg(begin, begin, begin + bytes.size());
  }

 protected:
  // Seeking, as an std::istringstream allows: handlers may look at the
  // event's size with seekg/tellg, or read it twice.
  // A target outside the event fails the seek (the stream's failbit), as
  // there; it is checked against the room on each side of the origin, so
  // no offset, however large, overflows a sum.
  pos_type seekoff(off_type offset, std::ios_base::seekdir dir,
                   std::ios_base::openmode which) override {
    const off_type size = egptr() - eback();
    const off_type from = dir == std::ios_base::beg   ? 0
                          : dir == std::ios_base::end ? size
                                                      : gptr() - eback();
    if ((which & std::ios_base::in) == 0 || offset < -from || offset > size - from) {
      return pos_type(off_type(-1));
    }
    setg(eback(), eback() + (from + offset), egptr());
    return pos_type(from + offset);
  }
  pos_type seekpos(pos_type position, std::ios_base::openmode which) override {
    return seekoff(off_type(position), std::ios_base::beg, which);
  }
};

// Out of line: its frame is where the recorded frames end.
[[gnu::noinline]] void callHandler(InvokeHandler& handler, std::span<char> event,
                                   const InvokeContext& context, std::streambuf& result,
                                   InvokeResponse& response) {
  tlsGuardFrame = __builtin_dwarf_cfa();
  EventBuffer buffer(event);
  HandlerStreams streams(buffer, result);
  if (Error err = handler.Handle(streams.input(), streams.output(), context); !err.ok()) {
    response.Success = false;
    response.FuncError = err.message();
  }
}

bool showsExceptionMessages() {
  static const bool shown = [] {
    const char* value = std::getenv(kShowMessagesVariable);
    return value != nullptr && std::string_view(value) == "1";
  }();
  return shown;
}

// The first lines of the dump of the exception being handled: its dynamic
// type, which carries no data of the caller's, and, only where the local
// opt-in asks for it, the message of a std::exception, quoted on one line.
std::string exceptionLines() {
  std::string out(kExceptionTypeHeading);
  const std::type_info* type = abi::__cxa_current_exception_type();
  out.append(type != nullptr ? demangled(type->name()) : std::string("unknown"));
  out.push_back('\n');
  if (showsExceptionMessages()) {
    try {
      throw;
    } catch (const std::exception& exception) {
      out.append(kExceptionMessageHeading);
      appendQuotedName(exception.what(), kShownMessageBytes, out);
      out.push_back('\n');
    } catch (...) {
      // Not a std::exception: it has no message to show.
    }
  }
  return out;
}

void fail(InvokeResponse& response, std::string dump) noexcept {
  response.Success = false;
  response.FuncError = std::move(dump);
}

[[gnu::noinline]] void failAtGuard(InvokeResponse& response, std::string lines, const char* heading) {
  fail(response, std::move(lines) + stackDump(heading, 1));
}

void failWithThrowSite(InvokeResponse& response) noexcept {
  // A copy, because symbolising may throw and catch internally, and a throw
  // replaces the thread's record.
  const ThrowSite site = tlsThrowSite;
  const std::span<void* const> frames = throwSiteOfCurrentException(site);
  std::string lines;
  try {
    lines = exceptionLines();
  } catch (...) {
    // Out of memory: the dump goes without them.
  }
  try {
    if (frames.empty()) {
      failAtGuard(response, std::move(lines), kUnrecordedHeading);
    } else {
      fail(response, std::move(lines) + stackDump(kThrowSiteHeading, frames));
    }
  } catch (...) {
    fail(response, {});
  }
}

}  // namespace

StringOutput::int_type StringOutput::overflow(int_type c) {
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    bytes_.push_back(traits_type::to_char_type(c));
  }
  return traits_type::not_eof(c);
}

std::streamsize StringOutput::xsputn(const char* data, std::streamsize size) {
  bytes_.append(data, static_cast<std::size_t>(size));
  return size;
}

StringOutput::pos_type StringOutput::seekoff(off_type offset, std::ios_base::seekdir dir,
                                             std::ios_base::openmode which) {
  if (offset != 0 || dir != std::ios_base::cur || (which & std::ios_base::out) == 0) {
    return pos_type(off_type(-1));
  }
  return pos_type(static_cast<off_type>(bytes_.size()));
}

void runHandler(InvokeHandler& handler, std::span<char> event, const InvokeContext& context,
                std::streambuf& result, InvokeResponse& response) noexcept {
  response.Success = true;
  response.FuncError.clear();
  const void* const outerGuard = tlsGuardFrame;
  tlsThrowSite.object = nullptr;
  try {
    callHandler(handler, event, context, result, response);
    tlsGuardFrame = outerGuard;
  } catch (...) {
    tlsGuardFrame = outerGuard;
    failWithThrowSite(response);
  }
}

void failNoHandler(std::string_view name, InvokeResponse& response) noexcept {
  try {
    fail(response, noHandlerReport(name));
  } catch (...) {
    // Out of memory: the failure stands, without its text.
    response.Success = false;
    response.FuncError.clear();
  }
}

}  // namespace ozo::internal

// The two throw entry points of the Itanium C++ ABI are reached two ways,
// so that throws are recorded however the executable links the C++ runtime:
// - dynamically: the definitions in __cxxabiv1 below, in this object, which
//   every client links, take precedence over libstdc++.so's (throws made
//   inside libstdc++.so included) and forward to them;
// - statically (-static, -static-libstdc++): the runtime's own definitions
//   win over these weak ones, and ozo's link options rename every reference
//   to the entry points to the __wrap_ functions below (--wrap), which
//   forward to the runtime's through __real_.
// With both in play, a throw passes through both; the second sees its
// object already recorded and does nothing.
[[gnu::used]] void (*const ozoPullsTheRuntimeThrowObject)() = &__cxxabiv1::__cxa_rethrow;

namespace {

// Every new exception object comes from here, rethrown ones excepted, so a
// record whose object was freed and reused can never match the newcomer.
void forgetThrowSite() noexcept { ozo::internal::tlsThrowSite.object = nullptr; }

[[gnu::always_inline]] inline void recordThrowIfGuarded(void* object) noexcept {
  const void* const guard = ozo::internal::tlsGuardFrame;
  if (guard == nullptr || ozo::internal::tlsThrowSite.object == object) return;
  ozo::internal::recordThrowSite(object, guard);
}

}  // namespace

// Resolved by the linker only where --wrap is in effect; weak so that a
// link without ozo's options still succeeds (the __wrap_ functions are then
// never called).
extern "C" [[gnu::weak]] void* __real___cxa_allocate_exception(std::size_t size) noexcept;
extern "C" [[gnu::weak]] void __real___cxa_throw(void* object, std::type_info* type,
                                                 void (*destroy)(void*));

extern "C" void* __wrap___cxa_allocate_exception(std::size_t size) noexcept {
  forgetThrowSite();
  return __real___cxa_allocate_exception(size);
}

extern "C" [[gnu::noinline]] void __wrap___cxa_throw(void* object, std::type_info* type,
                                                     void (*destroy)(void*)) {
  recordThrowIfGuarded(object);
  __real___cxa_throw(object, type, destroy);
  __builtin_unreachable();
}

namespace __cxxabiv1 {

extern "C" [[gnu::weak]] void* __cxa_allocate_exception(std::size_t size) noexcept {
  static const auto next = ozo::internal::nextDefinition<ozo::internal::CxaAllocateException>(
      "__cxa_allocate_exception");
  forgetThrowSite();
  return next(size);
}

extern "C" OZO_THROW_DEFINITION void __cxa_throw(void* object, std::type_info* type,
                                                  void (*destroy)(void*)) {
  static const auto next =
      ozo::internal::nextDefinition<ozo::internal::CxaThrow>("__cxa_throw");
  recordThrowIfGuarded(object);
  OZO_BEFORE_FORWARDING_THROW();
  next(object, type, destroy);
  __builtin_unreachable();
}

}  // namespace __cxxabiv1
