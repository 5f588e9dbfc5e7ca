// The JSON grammar of the wire's two messages: one object of known keys,
// read in one forward pass. Keys match their field's name exactly or under
// Unicode simple case folding; a known key's value must have its field's
// type; everything else is validated and skipped.
//
// Invariants: no recursion on the input's nesting (skipped containers are
// counted in a string); no byte read past the line; the first syntax error
// wins over any type mismatch, whose message is kept until the line is
// known to be well formed. The strings' bodies are string_decode.cc's.
#ifndef OZO_INTERNAL_CODEC_JSON_READER_H_
#define OZO_INTERNAL_CODEC_JSON_READER_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ozo/error.h"
#include "ozo/internal/codec/escapes.h"

namespace ozo::internal {

// A string decoded where the line holds it: `view` shows its bytes, in the
// line or, when it holds bytes that are not valid UTF-8 (whose
// replacements are longer than they are), in `fallback`.
struct InPlaceString {
  std::span<char>* view;
  std::string* fallback;
};

// One member of an object read whole (Field::kMembers, decodeMembers): its
// key as decoded, and its value: the decoded text of a string, else the
// value's own JSON text, validated.
struct Member {
  std::string key;
  std::string value;
  bool string = false;
};

// How a known key's value is stored.
struct Field {
  enum Kind : std::uint8_t { kString, kStringInPlace, kInt64, kBool, kMembers };
  std::string_view name;
  Kind kind;
  // std::string*, InPlaceString*, std::int64_t*, bool* or
  // std::vector<Member>*, after kind
  void* target;
};

// One forward pass over a line. Each method returns false once the line is
// found malformed; the first such failure is kept in syntax_error_. A value
// of the wrong type for its field is not a syntax failure: it is noted in
// type_error_ and the value is skipped, so a malformed line reports its
// syntax error even when a type mismatch came first.
class Reader {
 public:
  explicit Reader(std::string_view line) : p_(reinterpret_cast<const Byte*>(line.data())), end_(p_ + line.size()) {}
  // For kStringInPlace fields, which are decoded over the line's bytes.
  explicit Reader(std::span<char> line)
      : p_(reinterpret_cast<const Byte*>(line.data())), end_(p_ + line.size()), line_(p_), writable_(line.data()) {}

  // Decodes the line as one object whose known keys are `fields`, or null;
  // type_name names the object in messages.
  Error decodeObject(std::span<const Field> fields, std::string_view type_name);
  // Decodes the line as one object, every member of which is appended to
  // `members` in the line's order (repeated keys kept), or null.
  Error decodeMembers(std::vector<Member>& members, std::string_view type_name);

 private:
  bool atEnd() const { return p_ == end_; }

  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool fail(const Byte* at, std::string_view context);
  bool failEnd() {
    syntax_error_ = "unexpected end of JSON input";
    return false;
  }
  void mismatch(std::string_view value_kind, std::string_view value_text, const Field* field,
                std::string_view type_name);

  bool readString(std::string& out, bool reserve_rest);
  bool readStringInPlace(const InPlaceString& target);
  bool restIsValidUtf8(const Byte* from, const Byte** stop = nullptr);
  bool readValidString(const Byte* from, std::string& out);
  bool readStringThroughLine(std::string& out);
  bool decodeValidAt(const Byte* from, char*& w);
  bool skipString();
  // Decodes the escape at p_; when kStore, writes its 1 to 4 bytes at w.
  template <bool kStore>
  bool escape(char*& w);
  bool number(bool& integral);
  bool literal(std::string_view word);
  bool skipValue();
  bool skipMemberKey();
  bool readKey(std::string_view& key);
  bool readField(const Field& field);
  // p_ is at an object's '{': reads its members in order, each key handed
  // to readValue(key), which reads the value at p_ and returns false on a
  // syntax error; false on one. Defined where it is used (json_reader.cc).
  template <class ReadValue>
  bool readObject(ReadValue&& readValue);
  // p_ is at an object's '{'.
  bool readMembers(std::vector<Member>& members);
  bool atTopLevelObject(std::string_view type_name);
  // The line's outcome once its value is read: the first syntax error,
  // text after the value, or a type mismatch.
  Error finish();

  const Byte* p_;
  const Byte* end_;
  // The line's first byte and its writable alias, for a Reader over a
  // mutable line; else null.
  const Byte* line_ = nullptr;
  char* writable_ = nullptr;
  std::string syntax_error_;
  std::string type_error_;
  std::string key_buffer_;  // keys that need unescaping
  std::string open_;        // closers of the containers being skipped
  // Set once the line from here to its end is known to be valid UTF-8.
  const Byte* valid_from_ = nullptr;
  bool rest_checked_ = false;
};

}  // namespace ozo::internal

#endif  // OZO_INTERNAL_CODEC_JSON_READER_H_
