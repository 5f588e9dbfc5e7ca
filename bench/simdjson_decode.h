// The decoding baseline: the request's fields extracted with simdjson's
// on-demand API. Kept behind plain declarations so that only
// simdjson_decode.cc is compiled for this machine's instruction set.
#ifndef OZO_BENCH_SIMDJSON_DECODE_H_
#define OZO_BENCH_SIMDJSON_DECODE_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "ozo/client.h"

namespace ozo::bench {

// Bytes simdjson may read past the end of a line; a line handed to
// simdjsonDecodeRequest sits in a buffer at least this much longer.
std::size_t simdjsonPadding();

// "builtin=<on-demand kernels compiled in>, active=<runtime choice>".
std::string simdjsonImplementations();

// Fills every field of `out` from `line` (unescaped, as std::string), with
// the whole line validated, UTF-8 included; false when simdjson rejects it.
// `capacity` bytes are readable from line.data().
bool simdjsonDecodeRequest(std::string_view line, std::size_t capacity, InvokeRequest& out);

}  // namespace ozo::bench

#endif  // OZO_BENCH_SIMDJSON_DECODE_H_
