// The runtime's entry, called by a function executable.
#ifndef OZO_MAIN_H_
#define OZO_MAIN_H_

#include "ozo/error.h"

namespace ozo {

// Reads the configuration from the environment and serves invocations until
// the host closes the invoke descriptor or a read, decode or write fails;
// then closes the descriptors and returns the failure (kEndOfInput at a
// normal end). A malformed YAL_OZO_INVOKE_PIPE is returned at once, before
// any descriptor is touched. Register handlers before calling it.
Error Main();

}  // namespace ozo

#endif  // OZO_MAIN_H_
