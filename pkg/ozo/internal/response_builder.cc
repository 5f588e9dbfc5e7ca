#include "ozo/internal/response_builder.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "ozo/internal/utf8.h"
#include "ozo/internal/wire.h"

namespace ozo::internal {

void ResponseBuilder::begin(std::string_view requestId, std::string_view validText) {
  validText_ = validText;
  end_ = 0;
  put("{\"RequestID\":");
  putJsonString(requestId);
  idEnd_ = end_;
  // Most invocations succeed with a result: written as if this one will,
  // taken back in finish() if not.
  put(",\"Success\":true,\"result\":\"");
  encoded_ = 0;
  keepPending(0);
}

std::string_view ResponseBuilder::finish(const InvokeResponse& outcome) {
  if (outcome.Success) encodePending(true);
  if (!outcome.Success || encoded_ == 0) {
    end_ = idEnd_;
    put(outcome.Success ? ",\"Success\":true" : ",\"Success\":false");
  } else {
    put("\"");
  }
  if (!outcome.FuncError.empty()) {
    put(",\"error\":");
    putJsonString(outcome.FuncError);
  }
  put("}\n");
  keepPending(0);
  validText_ = {};
  return std::string_view(line_.data(), end_);
}

void ResponseBuilder::put(std::string_view bytes) {
  if (line_.size() < end_ + bytes.size()) line_.resize(end_ + bytes.size());
  std::memcpy(line_.data() + end_, bytes.data(), bytes.size());
  end_ += bytes.size();
}

void ResponseBuilder::putJsonString(std::string_view text) {
  put("\"");
  end_ = writeJsonStringBody(text, line_, end_);
  put("\"");
}

void ResponseBuilder::keepPending(std::size_t size) {
  setp(pending_, pending_ + kPendingBytes);
  pbump(static_cast<int>(size));
}

void ResponseBuilder::encodePending(bool whole) {
  const std::string_view pending(pbase(), pendingSize());
  const std::size_t n = whole ? pending.size() : utf8CompletePrefix(pending);
  end_ = writeJsonStringBody(pending.substr(0, n), line_, end_);
  encoded_ += n;
  const std::size_t rest = pending.size() - n;
  std::memmove(pending_, pending_ + n, rest);
  keepPending(rest);
}

ResponseBuilder::int_type ResponseBuilder::overflow(int_type c) {
  encodePending(false);
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  return traits_type::not_eof(c);
}

std::streamsize ResponseBuilder::xsputn(const char* data, std::streamsize size) {
  std::size_t n = static_cast<std::size_t>(size);
  if (n < kPendingBytes) {
    while (n > 0) {
      const std::size_t k = std::min(n, static_cast<std::size_t>(epptr() - pptr()));
      std::memcpy(pptr(), data, k);
      pbump(static_cast<int>(k));
      data += k;
      n -= k;
      if (pptr() == epptr()) encodePending(false);
    }
    return size;
  }
  // A large piece is encoded from where it is. What is pending goes
  // first, with enough of the piece to finish the character it may end
  // in: four bytes complete any unfinished sequence or prove it broken,
  // so all the pending bytes get encoded, and of the piece's, those that
  // did are skipped and the rest are left in the piece.
  encodePending(false);
  if (const std::size_t held = pendingSize(); held > 0) {
    constexpr std::size_t kFinishing = 4;
    std::memcpy(pptr(), data, kFinishing);
    pbump(static_cast<int>(kFinishing));
    const std::size_t before = encoded_;
    encodePending(false);
    const std::size_t taken = encoded_ - before - held;
    data += taken;
    n -= taken;
    keepPending(0);
  }
  const std::string_view piece(data, n);
  const std::size_t whole = utf8CompletePrefix(piece);
  // A piece of the event, as an echo writes it, was checked when the
  // request was decoded; cut where characters start and end, it is still
  // valid.
  end_ = isKnownValid(piece) ? writeValidJsonStringBody(piece.substr(0, whole), line_, end_)
                             : writeJsonStringBody(piece.substr(0, whole), line_, end_);
  encoded_ += whole;
  std::memcpy(pending_, data + whole, n - whole);
  keepPending(n - whole);
  return size;
}

bool ResponseBuilder::isKnownValid(std::string_view piece) const {
  const auto at = [](std::string_view text) { return reinterpret_cast<std::uintptr_t>(text.data()); };
  const bool inside =
      !piece.empty() && at(piece) >= at(validText_) && at(piece) + piece.size() <= at(validText_) + validText_.size();
  return inside && (static_cast<unsigned char>(piece.front()) & 0xC0) != 0x80;
}

ResponseBuilder::pos_type ResponseBuilder::seekoff(off_type offset, std::ios_base::seekdir dir,
                                                   std::ios_base::openmode which) {
  if (offset != 0 || dir != std::ios_base::cur || (which & std::ios_base::out) == 0) {
    return pos_type(off_type(-1));
  }
  return pos_type(static_cast<off_type>(encoded_ + pendingSize()));
}

}  // namespace ozo::internal
