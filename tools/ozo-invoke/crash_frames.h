// Crash dumps made readable on the host's side. A worker that crashes
// cannot symbolise inside its signal handler, so its frames read
// "#3  0x4047f3 in /path/to/function+0x4047f3": the module and the offset
// into it. ozo-invoke has the modules on its own disk and resolves them.
#ifndef OZO_TOOLS_OZO_INVOKE_CRASH_FRAMES_H_
#define OZO_TOOLS_OZO_INVOKE_CRASH_FRAMES_H_

#include <string>
#include <string_view>

namespace ozo::invoke {

// `text` with every frame line of the form "#N  ADDRESS in MODULE+0xOFFSET"
// whose module can be opened and knows the offset rewritten as
// "#N  ADDRESS in FUNCTION at FILE:LINE" (file and line where the module has
// debug information, else "in FUNCTION (MODULE+0xOFFSET)"). Every other
// line, and every frame that cannot be resolved, is left as it is. Each
// module is read once per process, and again once its file changed. Safe
// from any number of threads.
std::string resolveCrashFrames(std::string_view text);

}  // namespace ozo::invoke

#endif  // OZO_TOOLS_OZO_INVOKE_CRASH_FRAMES_H_
