// Any bytes as a request line: the decoder must fail cleanly or succeed, and
// what it accepts must survive the host's encoder unchanged. The runtime's
// in-place decoder must agree with it on every line and write nothing
// outside the line. The same bytes go through the response decoder, which
// shares the reader, and, as a string's contents, through the block paths
// a line of valid UTF-8 takes and the general decoder, which must agree.
// All of it at every level of the codec's kernels the processor has, each
// of which must give the portable kernel's outcome byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ozo/internal/host_wire.h"
#include "ozo/internal/wire.h"
#include "test/support/kernel_levels.h"

namespace {

using ozo::InvokeRequest;
using ozo::InvokeResponse;

// The encoders end lines with a line feed; the decoders take lines without.
std::string_view line(const std::string& encoded) {
  if (encoded.empty() || encoded.back() != '\n') std::abort();
  return std::string_view(encoded).substr(0, encoded.size() - 1);
}

// The bytes as EventObject's contents, in a line of valid UTF-8 when they
// are, and with an invalid byte first, which sends the whole string through
// the general decoder: the lines differ in that byte alone, so both accept
// or reject alike. Unless a quote in the bytes ends the string early, and
// what follows could set EventObject again, the first decodes to what the
// second does after that byte's U+FFFD, or both fail alike.
void expectDecodersAgree(std::string_view input, std::string& outcome) {
  const auto decode = [](const std::string& line, InvokeRequest& out) {
    // In a buffer of the line's exact size, so that a read past it shows.
    const std::vector<char> exact(line.begin(), line.end());
    return ozo::internal::decodeRequest(std::string_view(exact.data(), exact.size()), out);
  };
  const std::string prefix = "{\"EventObject\":\"";
  InvokeRequest fast;
  InvokeRequest general;
  const ozo::Error fast_err = decode(prefix + std::string(input) + "\"}", fast);
  const ozo::Error general_err = decode(prefix + "\xFF" + std::string(input) + "\"}", general);
  if (fast_err.ok() != general_err.ok()) std::abort();
  outcome += fast_err.ok() ? fast.EventObject : fast_err.message();
  outcome += '\0';
  outcome += general_err.ok() ? general.EventObject : general_err.message();
  outcome += '\0';
  if (input.find('"') != std::string_view::npos) return;
  if (fast_err.ok() ? "\xEF\xBF\xBD" + fast.EventObject != general.EventObject
                    : fast_err.message() != general_err.message()) {
    std::abort();
  }
}

// The checks above on `input` with the kernels in use; what they decoded
// and encoded, for comparing levels.
std::string checkedOutcome(std::string_view input) {
  const std::size_t size = input.size();
  std::string outcome;
  InvokeRequest request;
  const ozo::Error err = ozo::internal::decodeRequest(input, request);

  // The line between guard bytes, as the reader's buffer holds other
  // requests around it.
  const std::string guard = "\"\\\n";
  std::string framed = guard + std::string(input) + guard;
  InvokeRequest inPlace;
  std::span<char> event;
  const ozo::Error inPlaceErr = ozo::internal::decodeRequestInPlace(
      std::span<char>(framed.data() + guard.size(), size), inPlace, event);
  if (err.code() != inPlaceErr.code() || err.message() != inPlaceErr.message()) std::abort();
  if (framed.compare(0, guard.size(), guard) != 0 ||
      framed.compare(guard.size() + size, guard.size(), guard) != 0) {
    std::abort();
  }
  if (err.ok()) {
    inPlace.EventObject.assign(event.data(), event.size());
    if (request != inPlace) std::abort();
  }

  if (err.ok()) {
    std::string encoded;
    ozo::internal::encodeRequest(request, encoded);
    InvokeRequest again;
    if (!ozo::internal::decodeRequest(line(encoded), again).ok()) std::abort();
    if (request != again) std::abort();
    outcome += encoded;
  } else {
    outcome += err.message();
  }
  outcome += '\0';

  InvokeResponse response;
  const ozo::Error responseErr = ozo::internal::decodeResponse(input, response);
  if (responseErr.ok()) {
    std::string encoded;
    ozo::internal::encodeResponse(response, encoded);
    InvokeResponse again;
    if (!ozo::internal::decodeResponse(line(encoded), again).ok()) std::abort();
    if (response != again) std::abort();
    outcome += encoded;
  } else {
    outcome += responseErr.message();
  }
  outcome += '\0';

  expectDecodersAgree(input, outcome);
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (!ozo::test::sameAtEveryLevel([input] { return checkedOutcome(input); })) std::abort();
  return 0;
}
