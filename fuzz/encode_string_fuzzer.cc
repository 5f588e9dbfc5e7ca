// Any bytes through appendJsonString: the result must be a JSON string the
// request decoder reads back as the input with each byte that is not part
// of valid UTF-8 replaced by U+FFFD, and must hold none of the bytes the
// response format escapes. The same bytes written as a handler's result in
// pieces (sizes taken from the input) must give encodeResponse's line.
// All of it at every level of the codec's kernels the processor has, each
// of which must write the portable kernel's bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>
#include <string_view>

#include "ozo/internal/response_builder.h"
#include "ozo/internal/wire.h"
#include "test/support/kernel_levels.h"
#include "test/support/utf8_reference.h"

namespace {

using ozo::test::referenceSanitize;

// The checks above on `input` with the kernels in use; the string and the
// response line they wrote, for comparing levels.
std::string checkedOutcome(std::string_view input) {
  const std::size_t size = input.size();
  const auto* data = reinterpret_cast<const unsigned char*>(input.data());
  std::string encoded;
  ozo::internal::appendJsonString(input, encoded);

  if (encoded.size() < 2 || encoded.front() != '"' || encoded.back() != '"') std::abort();
  for (const char ch : encoded) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == '<' || c == '>' || c == '&') std::abort();
  }
  if (encoded.find("\xE2\x80\xA8") != std::string::npos ||
      encoded.find("\xE2\x80\xA9") != std::string::npos) {
    std::abort();
  }
  // Everything written is valid UTF-8.
  if (referenceSanitize(encoded) != encoded) std::abort();

  ozo::InvokeRequest request;
  const std::string line = "{\"EventObject\":" + encoded + "}";
  if (!ozo::internal::decodeRequest(line, request).ok()) std::abort();
  if (request.EventObject != referenceSanitize(input)) std::abort();

  static ozo::internal::ResponseBuilder builder;
  builder.begin("id");
  std::ostream out(&builder);
  for (std::size_t at = 0; at < size;) {
    // Piece sizes from 1 to past the builder's buffer, from the bytes.
    const std::size_t n = std::min<std::size_t>(size - at, 1 + (data[at] & 0x3F) * (data[at] >> 6 == 3 ? 97 : 1));
    out.write(input.data() + at, static_cast<std::streamsize>(n));
    at += n;
  }
  ozo::InvokeResponse response;
  response.RequestID = "id";
  response.Success = true;
  response.FuncResult = std::string(input);
  std::string want;
  ozo::internal::encodeResponse(response, want);
  if (builder.finish(response) != want) std::abort();
  return encoded + '\0' + want;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (!ozo::test::sameAtEveryLevel([input] { return checkedOutcome(input); })) std::abort();
  return 0;
}
