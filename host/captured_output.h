// A worker's standard streams as the host keeps them: what each delivered,
// split per invocation at the runtime's end-of-invocation markers, within
// a bound on what is held.
#ifndef OZO_HOST_CAPTURED_OUTPUT_H_
#define OZO_HOST_CAPTURED_OUTPUT_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace ozo::host {

class Worker;

// One of the worker's captured standard streams.
enum class StandardStream { kStdout, kStderr };

// Bytes taken from a standard stream: what the worker wrote up to a marker.
struct OutputChunk {
  std::string bytes;          // the bytes held; markers inside it stay zero bytes
  std::uint64_t omitted = 0;  // bytes not held (over HostLimits::heldOutput)
  std::size_t markers = 0;    // markers taken with it; 0: none had come
};

// What a standard stream delivered since its bytes were last taken or
// discarded (the window), split at the runtime's zero-byte
// end-of-invocation markers. The window holds at most heldOutput bytes: a
// chunk (the bytes between two markers) keeps a prefix, and what follows
// once the bound is reached is only counted. Past kMaxChunks chunks, a
// marker becomes a zero byte of the last chunk. Splitting costs linear
// time in the bytes delivered; views are valid until the Worker is next
// used.
class CapturedOutput {
 public:
  static constexpr std::size_t kMaxChunks = 1 << 16;

  // The window's held bytes, markers included as zero bytes (built anew).
  std::string bytes() const;
  // Markers in the window.
  std::size_t markerCount() const noexcept { return markers_; }
  // Markers taken or discarded before the window: a response's marker
  // stamps minus this are markers in the window.
  std::size_t markersTaken() const noexcept { return markersTaken_; }
  // The held bytes of chunk `i`, marker excluded; empty past the last.
  std::string_view chunk(std::size_t i) const;
  // Held bytes after the last marker: the current invocation's, or what
  // the worker wrote outside any.
  std::string_view pending() const noexcept { return open_.held; }
  // Bytes of the window not held.
  std::uint64_t omitted() const noexcept;
  // Every byte the stream delivered since the worker started.
  std::uint64_t delivered() const noexcept { return delivered_; }
  // The worker's side is closed (end of input), or the host closed its own.
  bool ended() const noexcept { return ended_; }

 private:
  // Fed only by the Worker that owns it.
  friend class Worker;
  struct Chunk {
    std::string held;
    std::uint64_t omitted = 0;  // bytes after `held`, not kept
    std::size_t markers = 0;    // markers that end it (0 for the open one)
  };
  explicit CapturedOutput(std::size_t limit) : limit_(limit) {}
  void append(std::string_view data);
  void addTo(Chunk& chunk, std::string_view piece);
  void closeOpenChunk();
  void discard() noexcept;
  OutputChunk take(std::size_t markers);

  std::size_t limit_;
  std::deque<Chunk> closed_;
  Chunk open_;
  std::size_t heldBytes_ = 0;
  std::size_t markers_ = 0;
  std::size_t markersTaken_ = 0;
  std::uint64_t delivered_ = 0;
  bool ended_ = false;
};

}  // namespace ozo::host

#endif  // OZO_HOST_CAPTURED_OUTPUT_H_
