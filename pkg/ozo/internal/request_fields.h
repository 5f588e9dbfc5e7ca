// The request's fields, listed once: each one's wire key and its member of
// InvokeRequest, whose type is the kind of value the key takes (a JSON
// string or a signed 64-bit integer). The worker's decoder and the host's
// encoder are made from this list, its clearing and its size included, as
// are the tests that compare requests; a new field is a member of
// InvokeRequest and a row here. The renames between the request and the
// invocation's Credential sit next to it.
#ifndef OZO_INTERNAL_REQUEST_FIELDS_H_
#define OZO_INTERNAL_REQUEST_FIELDS_H_

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "ozo/client.h"
#include "ozo/context.h"

namespace ozo::internal {

// One field: a text or an integer, exactly one of the two members set.
struct RequestField {
  constexpr RequestField(std::string_view wireKey, std::string InvokeRequest::*member)
      : key(wireKey), text(member) {}
  constexpr RequestField(std::string_view wireKey, std::int64_t InvokeRequest::*member)
      : key(wireKey), number(member) {}

  constexpr bool isText() const { return text != nullptr; }

  // Matched exactly, else under Unicode simple case folding.
  std::string_view key;
  std::string InvokeRequest::*text = nullptr;
  std::int64_t InvokeRequest::*number = nullptr;
};

// In the order the host writes them; the worker takes them in any order.
inline constexpr RequestField kRequestFields[] = {
    {"RequestID", &InvokeRequest::RequestID},
    {"AccessKeyID", &InvokeRequest::AccessKeyID},
    {"AccessKeySecret", &InvokeRequest::AccessKeySecret},
    {"SecurityToken", &InvokeRequest::SecurityToken},
    {"FunctionJev", &InvokeRequest::FunctionJev},
    {"FunctionTimeout", &InvokeRequest::FunctionTimeout},
    {"ClientContext", &InvokeRequest::ClientContext},
    {"EventObject", &InvokeRequest::EventObject},
};

inline constexpr std::size_t kRequestFieldCount = std::size(kRequestFields);

// The row of `member`, or kRequestFieldCount when it has none.
constexpr std::size_t requestFieldIndex(std::string InvokeRequest::*member) {
  for (std::size_t i = 0; i < kRequestFieldCount; ++i) {
    if (kRequestFields[i].text == member) return i;
  }
  return kRequestFieldCount;
}

// A member added to InvokeRequest without its row changes the struct's
// size and stops the build here. Both kinds are 8-byte aligned, so the
// sum has no padding to allow for.
constexpr std::size_t listedBytes() {
  std::size_t bytes = 0;
  for (const RequestField& field : kRequestFields) {
    bytes += field.isText() ? sizeof(std::string) : sizeof(std::int64_t);
  }
  return bytes;
}
static_assert(sizeof(InvokeRequest) == listedBytes(), "every member of InvokeRequest needs its row in kRequestFields");

// Calls visit(i) for each row in order, i a std::integral_constant of the
// row's index, so that kRequestFields[i] is a constant inside `visit` and
// the calls unfold into the code one would write out field by field.
template <typename Visit>
constexpr void forEachRequestField(Visit&& visit) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (visit(std::integral_constant<std::size_t, I>()), ...);
  }(std::make_index_sequence<kRequestFieldCount>());
}

// The invocation's credential from the request's fields: the credential
// names its members AccessKeyId and SessionToken where the wire has
// AccessKeyID and SecurityToken.
inline void fillCredential(const InvokeRequest& request, Credential& credential) {
  credential.AccessKeyId = request.AccessKeyID;
  credential.AccessKeySecret = request.AccessKeySecret;
  credential.SessionToken = request.SecurityToken;
}

}  // namespace ozo::internal

#endif  // OZO_INTERNAL_REQUEST_FIELDS_H_
