// The least an AVX2 loop does to decode and encode the escapes of escaped
// JSON, \" and \\: the backslashes dropped, or put back, by the byte
// shuffles of 8 bytes at a time the codec's AVX2 kernel uses, with nothing
// checked (no stops, no other escape, no UTF-8, no room). A reference for
// the codec's own loops in the same run, not a codec: what AVX2 costs at
// the least for text this dense with escapes.
#ifndef OZO_BENCH_LEAST_AVX2_H_
#define OZO_BENCH_LEAST_AVX2_H_

namespace ozo::bench {

// Where a loop stopped reading and writing.
struct LeastRun {
  const unsigned char* p;
  char* w;
};

// Whether this processor runs the loops below (x86-64 with AVX2).
bool leastAvx2Available();

// Writes [p, end) to w with the backslash of each \" and \\ pair dropped,
// 64 bytes at a time, up to the last whole block; stores up to 16 bytes
// past what it writes. The text must hold no other escape.
LeastRun leastDropBackslashes(const unsigned char* p, const unsigned char* end, char* w);

// Writes [p, end) to w with a backslash before each '"' and '\\', 32 bytes
// at a time, up to the last whole block; stores up to 16 bytes past what it
// writes, which is at most twice what it reads.
LeastRun leastSpreadBackslashes(const unsigned char* p, const unsigned char* end, char* w);

}  // namespace ozo::bench

#endif  // OZO_BENCH_LEAST_AVX2_H_
