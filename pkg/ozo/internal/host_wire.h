// The host's messages: request lines out, response lines in, as the
// service's invoker and this project's tools send and read them. Built
// into a target of its own (ozo_host_wire), which function executables do
// not link.
#ifndef OZO_INTERNAL_HOST_WIRE_H_
#define OZO_INTERNAL_HOST_WIRE_H_

#include <string>
#include <string_view>

#include "ozo/client.h"
#include "ozo/error.h"

namespace ozo::internal {

// Appends `request` as one JSON line (line feed included). Fields are sent
// as text: bytes that are not valid UTF-8 arrive as U+FFFD.
void encodeRequest(const InvokeRequest& request, std::string& out);

// Decodes one response line (without its line feed) into `out`, which is
// reset first; fails with kDecode as decodeRequest does.
Error decodeResponse(std::string_view line, InvokeResponse& out);

}  // namespace ozo::internal

#endif  // OZO_INTERNAL_HOST_WIRE_H_
