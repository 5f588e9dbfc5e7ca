// Splitting at markers is one memchr pass over what arrives; chunks keep a
// prefix of their bytes so that the window never holds more than its
// bound, whatever the worker writes.
#include "host/captured_output.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace ozo::host {

std::string CapturedOutput::bytes() const {
  std::string all;
  for (const Chunk& chunk : closed_) {
    all += chunk.held;
    all.append(chunk.markers, '\0');
  }
  all += open_.held;
  return all;
}

std::string_view CapturedOutput::chunk(std::size_t i) const {
  return i < closed_.size() ? std::string_view(closed_[i].held) : std::string_view();
}

std::uint64_t CapturedOutput::omitted() const noexcept {
  std::uint64_t total = open_.omitted;
  for (const Chunk& chunk : closed_) total += chunk.omitted;
  return total;
}

void CapturedOutput::addTo(Chunk& chunk, std::string_view piece) {
  // A chunk holds a prefix of its bytes: once one is left out, so is the rest.
  const std::size_t room = chunk.omitted > 0 ? 0 : limit_ - std::min(limit_, heldBytes_);
  const std::size_t keep = std::min(room, piece.size());
  chunk.held.append(piece.data(), keep);
  heldBytes_ += keep;
  chunk.omitted += piece.size() - keep;
}

void CapturedOutput::closeOpenChunk() {
  ++markers_;
  if (closed_.size() < kMaxChunks) {
    open_.markers = 1;
    closed_.push_back(std::move(open_));
  } else {
    // No more chunks are kept apart: the marker and the open chunk's bytes
    // join the last one, as bytes.
    Chunk& last = closed_.back();
    heldBytes_ -= open_.held.size();
    addTo(last, std::string_view("\0", 1));
    addTo(last, open_.held);
    last.omitted += open_.omitted;
    ++last.markers;
    // The open chunk's buffer serves the next one.
    open_.held.clear();
    open_.omitted = 0;
    return;
  }
  open_ = Chunk();
}

void CapturedOutput::append(std::string_view data) {
  delivered_ += data.size();
  while (!data.empty()) {
    const void* zero = std::memchr(data.data(), '\0', data.size());
    if (zero == nullptr) {
      addTo(open_, data);
      return;
    }
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(zero) - data.data());
    addTo(open_, data.substr(0, at));
    closeOpenChunk();
    data.remove_prefix(at + 1);
  }
}

void CapturedOutput::discard() noexcept {
  markersTaken_ += markers_;
  markers_ = 0;
  closed_.clear();
  open_ = Chunk();
  heldBytes_ = 0;
}

OutputChunk CapturedOutput::take(std::size_t markers) {
  // The closed chunks that go, and whether the open one goes too.
  std::size_t count = 0;
  std::size_t counted = 0;
  std::size_t size = 0;
  for (; count < closed_.size() && counted < markers; ++count) {
    counted += closed_[count].markers;
    size += closed_[count].held.size() + 1;
  }
  const bool withOpen = counted < markers;
  if (withOpen) size += open_.held.size();
  OutputChunk taken;
  // One chunk moves out whole; more are joined in one allocation, the
  // markers between them kept as the worker's own zero bytes.
  const bool join = count + (withOpen ? 1 : 0) > 1;
  if (join) taken.bytes.reserve(size);
  auto add = [&](Chunk& chunk) {
    heldBytes_ -= chunk.held.size();
    if (join) {
      taken.bytes += chunk.held;
    } else {
      taken.bytes = std::move(chunk.held);
    }
    taken.omitted += chunk.omitted;
  };
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) taken.bytes += '\0';
    Chunk& chunk = closed_.front();
    add(chunk);
    taken.markers += chunk.markers;
    markers_ -= chunk.markers;
    markersTaken_ += chunk.markers;
    closed_.pop_front();
  }
  if (withOpen) {
    if (count > 0) taken.bytes += '\0';
    add(open_);
    open_ = Chunk();
  }
  return taken;
}

}  // namespace ozo::host
