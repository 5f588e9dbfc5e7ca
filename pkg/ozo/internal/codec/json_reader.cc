// The grammar: objects, keys and their matching, values of each field's
// type, and the validation of everything skipped (json_reader.h).
#include "ozo/internal/codec/json_reader.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "ozo/internal/codec/baseline.h"
#include "ozo/internal/codec/escapes.h"

namespace ozo::internal {
namespace {

// Compares a decoded key with an ASCII field name under Unicode simple case
// folding. Besides ASCII letters, only U+212A KELVIN SIGN (to 'k') and
// U+017F LATIN SMALL LETTER LONG S (to 's') fold onto ASCII.
bool equalFold(std::string_view key, std::string_view name) {
  const auto lower = [](Byte c) -> Byte { return c >= 'A' && c <= 'Z' ? static_cast<Byte>(c + ('a' - 'A')) : c; };
  std::size_t i = 0;
  for (const char name_char : name) {
    if (i >= key.size()) return false;
    const Byte c = static_cast<Byte>(key[i]);
    Byte folded;
    if (c < 0x80) {
      folded = lower(c);
      i += 1;
    } else if (key.compare(i, 3, "\xE2\x84\xAA") == 0) {
      folded = 'k';
      i += 3;
    } else if (key.compare(i, 2, "\xC5\xBF") == 0) {
      folded = 's';
      i += 2;
    } else {
      return false;
    }
    if (folded != lower(static_cast<Byte>(name_char))) return false;
  }
  return i == key.size();
}

const Field* matchField(std::span<const Field> fields, std::string_view key) {
  // The first byte tells apart the names of one length, as a call to
  // compare each would cost more than the rest of the key's decoding.
  for (const Field& f : fields) {
    if (f.name.size() == key.size() && !key.empty() && f.name[0] == key[0] && f.name == key) return &f;
  }
  for (const Field& f : fields) {
    if (equalFold(key, f.name)) return &f;
  }
  return nullptr;
}

// The JSON type a value starting with c has, for mismatch messages; empty
// when no value starts with c (skipValue then reports the syntax error).
std::string_view valueKind(Byte c) {
  switch (c) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return (c == '-' || (c >= '0' && c <= '9')) ? "number" : "";
  }
}

}  // namespace

bool Reader::fail(const Byte* at, std::string_view context) {
  std::string& e = syntax_error_;
  e = "invalid character '";
  const Byte c = *at;
  if (c == '\'') {
    e += "\\'";
  } else if (c >= 0x20 && c < 0x7F) {
    e += static_cast<char>(c);
  } else {
    e += "\\x";
    e += kHexDigits[c >> 4];
    e += kHexDigits[c & 0xF];
  }
  e += "' ";
  e += context;
  return false;
}

void Reader::mismatch(std::string_view value_kind, std::string_view value_text, const Field* field,
                      std::string_view type_name) {
  if (!type_error_.empty()) return;
  // A number's text is shown as Go's decoder shows it, but never a
  // line-sized one.
  constexpr std::size_t kMaxShown = 40;
  type_error_ = "cannot unmarshal ";
  type_error_ += value_kind;
  if (!value_text.empty()) {
    type_error_ += ' ';
    type_error_ += value_text.substr(0, kMaxShown);
    if (value_text.size() > kMaxShown) type_error_ += "...";
  }
  if (field != nullptr) {
    type_error_ += " into field ";
    type_error_ += field->name;
    type_error_ += " of type ";
    type_error_ += field->kind == Field::kInt64     ? "int64"
                   : field->kind == Field::kBool    ? "bool"
                   : field->kind == Field::kMembers ? "object"
                                                    : "string";
  } else {
    type_error_ += " into value of type ";
    type_error_ += type_name;
  }
}

// Scans a number at p_ per the JSON grammar and tells whether it has
// neither fraction nor exponent.
inline bool Reader::number(bool& integral) {
  const auto digit = [](Byte c) { return c >= '0' && c <= '9'; };
  const Byte* p = p_;
  if (*p == '-') {
    if (++p == end_) return failEnd();
  }
  if (*p == '0') {
    ++p;
  } else if (digit(*p)) {
    while (p < end_ && digit(*p)) ++p;
  } else {
    return fail(p, "in numeric literal");
  }
  integral = true;
  if (p < end_ && *p == '.') {
    integral = false;
    if (++p == end_) return failEnd();
    if (!digit(*p)) return fail(p, "after decimal point in numeric literal");
    while (p < end_ && digit(*p)) ++p;
  }
  if (p < end_ && (*p == 'e' || *p == 'E')) {
    integral = false;
    if (++p == end_) return failEnd();
    if (*p == '+' || *p == '-') {
      if (++p == end_) return failEnd();
    }
    if (!digit(*p)) return fail(p, "in exponent of numeric literal");
    while (p < end_ && digit(*p)) ++p;
  }
  p_ = p;
  return true;
}

// p_ is at word's first letter, already known to match.
inline bool Reader::literal(std::string_view word) {
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (p_ + i == end_) return failEnd();
    if (p_[i] != static_cast<Byte>(word[i])) {
      std::string context = "in literal ";
      context += word;
      context += " (expecting '";
      context += word[i];
      context += "')";
      return fail(p_ + i, context);
    }
  }
  p_ += word.size();
  return true;
}

// After a '{' or ',' inside a skipped object: the key, the colon and the
// space before the member's value.
inline bool Reader::skipMemberKey() {
  if (atEnd()) return failEnd();
  if (*p_ != '"') return fail(p_, "looking for beginning of object key string");
  ++p_;
  if (!skipString()) return false;
  skipSpace();
  if (atEnd()) return failEnd();
  if (*p_ != ':') return fail(p_, "after object key");
  ++p_;
  skipSpace();
  return true;
}

// Validates and skips one value at p_. Nesting is tracked in open_, not on
// the call stack, so the line's depth costs heap bytes, never stack frames.
bool Reader::skipValue() {
  open_.clear();
  for (;;) {
    // A value starts at p_.
    if (atEnd()) return failEnd();
    switch (*p_) {
      case '{':
        ++p_;
        skipSpace();
        if (atEnd()) return failEnd();
        if (*p_ == '}') {
          ++p_;
          break;
        }
        open_.push_back('}');
        if (!skipMemberKey()) return false;
        continue;
      case '[':
        ++p_;
        skipSpace();
        if (atEnd()) return failEnd();
        if (*p_ == ']') {
          ++p_;
          break;
        }
        open_.push_back(']');
        continue;
      case '"':
        ++p_;
        if (!skipString()) return false;
        break;
      case 't':
        if (!literal("true")) return false;
        break;
      case 'f':
        if (!literal("false")) return false;
        break;
      case 'n':
        if (!literal("null")) return false;
        break;
      default: {
        const Byte c = *p_;
        if (c != '-' && (c < '0' || c > '9')) return fail(p_, "looking for beginning of value");
        bool integral;
        if (!number(integral)) return false;
        break;
      }
    }
    // A value ended: close containers until one takes another element.
    for (;;) {
      if (open_.empty()) return true;
      skipSpace();
      if (atEnd()) return failEnd();
      const Byte c = *p_;
      const char closer = open_.back();
      if (c == ',') {
        ++p_;
        skipSpace();
        if (closer == '}' && !skipMemberKey()) return false;
        break;
      }
      if (c == static_cast<Byte>(closer)) {
        ++p_;
        open_.pop_back();
        continue;
      }
      return fail(p_, closer == '}' ? "after object key:value pair" : "after array element");
    }
  }
}

// p_ is just past a key's opening quote. A key without escapes or
// non-ASCII bytes is used in place.
inline bool Reader::readKey(std::string_view& key) {
  const Byte* start = p_;
  const Byte* q = baseline::scanStringPlain<true>(p_, end_);
  if (q < end_ && *q == '"') {
    key = std::string_view(reinterpret_cast<const char*>(start), static_cast<std::size_t>(q - start));
    p_ = q + 1;
    return true;
  }
  if (!readString(key_buffer_, false)) return false;
  key = key_buffer_;
  return true;
}

// A known key's value. null stores the field's empty value.
inline bool Reader::readField(const Field& field) {
  if (atEnd()) return failEnd();
  const Byte c = *p_;
  if (c == 'n') {
    if (!literal("null")) return false;
    switch (field.kind) {
      case Field::kString:
        static_cast<std::string*>(field.target)->clear();
        break;
      case Field::kStringInPlace: {
        const auto& target = *static_cast<const InPlaceString*>(field.target);
        *target.view = {};
        target.fallback->clear();
        break;
      }
      case Field::kInt64:
        *static_cast<std::int64_t*>(field.target) = 0;
        break;
      case Field::kBool:
        *static_cast<bool*>(field.target) = false;
        break;
      case Field::kMembers:
        static_cast<std::vector<Member>*>(field.target)->clear();
        break;
    }
    return true;
  }
  switch (field.kind) {
    case Field::kString:
      if (c != '"') break;
      ++p_;
      if (writable_ != nullptr) return readStringThroughLine(*static_cast<std::string*>(field.target));
      return readString(*static_cast<std::string*>(field.target), true);
    case Field::kStringInPlace:
      if (c != '"') break;
      ++p_;
      return readStringInPlace(*static_cast<const InPlaceString*>(field.target));
    case Field::kBool:
      if (c == 't') {
        if (!literal("true")) return false;
        *static_cast<bool*>(field.target) = true;
        return true;
      }
      if (c == 'f') {
        if (!literal("false")) return false;
        *static_cast<bool*>(field.target) = false;
        return true;
      }
      break;
    case Field::kMembers:
      if (c != '{') break;
      return readMembers(*static_cast<std::vector<Member>*>(field.target));
    case Field::kInt64: {
      if (c != '-' && (c < '0' || c > '9')) break;
      const Byte* start = p_;
      bool integral;
      if (!number(integral)) return false;
      const std::string_view text(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - start));
      std::int64_t value = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      // The grammar is already checked: from_chars only has to tell
      // whether the integer fits (it accepts "-0" and INT64_MIN).
      if (integral && ec == std::errc() && end == text.data() + text.size()) {
        *static_cast<std::int64_t*>(field.target) = value;
      } else {
        mismatch("number", text, &field, {});
      }
      return true;
    }
  }
  const std::string_view kind = valueKind(c);
  if (!kind.empty()) mismatch(kind, {}, &field, {});
  return skipValue();
}

// One loop for both kinds of object: the request's, read by field, and
// those read whole.
template <class ReadValue>
bool Reader::readObject(ReadValue&& readValue) {
  ++p_;
  skipSpace();
  if (p_ < end_ && *p_ == '}') {
    ++p_;
    return true;
  }
  for (;;) {
    if (atEnd()) return failEnd();
    if (*p_ != '"') return fail(p_, "looking for beginning of object key string");
    ++p_;
    std::string_view key;
    if (!readKey(key)) return false;
    skipSpace();
    if (atEnd()) return failEnd();
    if (*p_ != ':') return fail(p_, "after object key");
    ++p_;
    skipSpace();
    if (!readValue(key)) return false;
    skipSpace();
    if (atEnd()) return failEnd();
    if (*p_ == ',') {
      ++p_;
      skipSpace();
      continue;
    }
    if (*p_ == '}') {
      ++p_;
      return true;
    }
    return fail(p_, "after object key:value pair");
  }
}

// One member per key; a string's value decoded, any other value validated
// by skipValue (no recursion) and kept as the JSON text it spans.
bool Reader::readMembers(std::vector<Member>& members) {
  return readObject([&](std::string_view key) {
    Member& member = members.emplace_back();
    member.key = key;
    if (atEnd()) return failEnd();
    if (*p_ == '"') {
      ++p_;
      member.string = true;
      return readString(member.value, false);
    }
    const Byte* start = p_;
    if (!skipValue()) return false;
    member.value.assign(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - start));
    return true;
  });
}

Error Reader::finish() {
  if (!syntax_error_.empty()) return Error(std::move(syntax_error_), ErrorCode::kDecode);
  skipSpace();
  if (!atEnd()) {
    fail(p_, "after top-level value");
    return Error(std::move(syntax_error_), ErrorCode::kDecode);
  }
  if (!type_error_.empty()) return Error(std::move(type_error_), ErrorCode::kDecode);
  return Error();
}

// At the line's value: true when it is an object, p_ at its '{'; else the
// value (null, or one of the wrong type, noted) is read.
bool Reader::atTopLevelObject(std::string_view type_name) {
  skipSpace();
  if (atEnd()) return failEnd();
  const Byte c = *p_;
  if (c == 'n') {
    literal("null");
    return false;
  }
  if (c == '{') return true;
  const std::string_view kind = valueKind(c);
  if (!kind.empty()) mismatch(kind, {}, nullptr, type_name);
  skipValue();
  return false;
}

Error Reader::decodeMembers(std::vector<Member>& members, std::string_view type_name) {
  if (atTopLevelObject(type_name)) readMembers(members);
  return finish();
}

Error Reader::decodeObject(std::span<const Field> fields, std::string_view type_name) {
  if (atTopLevelObject(type_name)) {
    readObject([&](std::string_view key) {
      const Field* field = matchField(fields, key);
      return field != nullptr ? readField(*field) : skipValue();
    });
  }
  return finish();
}

}  // namespace ozo::internal
