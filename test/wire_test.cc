#include "ozo/internal/host_wire.h"
#include "ozo/internal/request_fields.h"
#include "ozo/internal/wire.h"
#include "test/support/random_text.h"
#include "test/support/utf8_reference.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace ozo::internal {
namespace {

using namespace std::string_literals;

// --- Slow, obvious references -------------------------------------------

using test::randomText;
using test::referenceSanitize;
using test::referenceSequenceLength;

std::string appendJsonStringReference(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '"') {
        out += "\\\"";
      } else if (c == '\\') {
        out += "\\\\";
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
      } else {
        out += static_cast<char>(c);
      }
      i += 1;
      continue;
    }
    const std::size_t n = referenceSequenceLength(s, i);
    if (n == 0) {
      out += "\\ufffd";
      i += 1;
    } else if (s.substr(i, n) == "\xE2\x80\xA8") {
      out += "\\u2028";
      i += n;
    } else if (s.substr(i, n) == "\xE2\x80\xA9") {
      out += "\\u2029";
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
  return out;
}

std::string encoded(std::string_view s) {
  std::string out;
  appendJsonString(s, out);
  return out;
}

Error decodeBothWays(std::string_view line, InvokeRequest& got);

// `enc`, written for `text`, is what the reference writes, and the decoder
// reads it back (after `padding` blanks) as the sanitised text.
void expectMatchesReferenceBothWays(std::string_view text, std::string_view enc,
                                    std::size_t padding = 0) {
  ASSERT_EQ(appendJsonStringReference(text), enc);
  InvokeRequest got;
  const std::string line = std::string(padding, ' ') + "{\"EventObject\":" + std::string(enc) + "}";
  const Error err = decodeBothWays(line, got);
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_EQ(referenceSanitize(text), got.EventObject);
}

// Requests and responses with only the named fields set.
struct RequestBuilder {
  InvokeRequest r;
  RequestBuilder& RequestID(std::string v) { r.RequestID = std::move(v); return *this; }
  RequestBuilder& AccessKeyID(std::string v) { r.AccessKeyID = std::move(v); return *this; }
  RequestBuilder& AccessKeySecret(std::string v) { r.AccessKeySecret = std::move(v); return *this; }
  RequestBuilder& SecurityToken(std::string v) { r.SecurityToken = std::move(v); return *this; }
  RequestBuilder& FunctionJev(std::string v) { r.FunctionJev = std::move(v); return *this; }
  RequestBuilder& FunctionTimeout(std::int64_t v) { r.FunctionTimeout = v; return *this; }
  RequestBuilder& ClientContext(std::string v) { r.ClientContext = std::move(v); return *this; }
  RequestBuilder& EventObject(std::string v) { r.EventObject = std::move(v); return *this; }
  operator InvokeRequest() const { return r; }  // NOLINT: implicit by design
};
RequestBuilder req() { return {}; }

struct ResponseBuilder {
  InvokeResponse r;
  ResponseBuilder& Success(bool v) { r.Success = v; return *this; }
  ResponseBuilder& FuncResult(std::string v) { r.FuncResult = std::move(v); return *this; }
  operator InvokeResponse() const { return r; }  // NOLINT: implicit by design
};
ResponseBuilder resp() { return {}; }

// Field by field, so that a failure names the field.
void expectSameRequest(const InvokeRequest& want, const InvokeRequest& got) {
  for (const RequestField& field : kRequestFields) {
    if (field.isText()) {
      EXPECT_EQ(want.*field.text, got.*field.text) << field.key;
    } else {
      EXPECT_EQ(want.*field.number, got.*field.number) << field.key;
    }
  }
}

// decodeRequest, checked against the runtime's decodeRequestInPlace over a
// copy of the line between guard bytes: the two agree on the outcome and
// every field, the event is a view of the line unless it needed the
// fallback, and nothing outside the line changes (the reader's buffer
// holds the next requests there).
Error decodeBothWays(std::string_view line, InvokeRequest& got) {
  const Error err = decodeRequest(line, got);
  const std::string guard = "\"\\\xFF\n";
  std::string framed = guard + std::string(line) + guard;
  const std::span<char> inLine(framed.data() + guard.size(), line.size());
  InvokeRequest inPlace;
  inPlace.EventObject = "stale";
  std::span<char> event;
  const Error inPlaceErr = decodeRequestInPlace(inLine, inPlace, event);
  EXPECT_EQ(err.code(), inPlaceErr.code());
  EXPECT_EQ(err.message(), inPlaceErr.message());
  EXPECT_EQ(guard, framed.substr(0, guard.size()));
  EXPECT_EQ(guard, framed.substr(guard.size() + line.size()));
  if (!err.ok()) return err;
  const bool viewsLine = event.empty() || (event.data() >= inLine.data() &&
                                           event.data() + event.size() <= inLine.data() + inLine.size());
  EXPECT_TRUE(viewsLine || event.data() == inPlace.EventObject.data());
  EXPECT_EQ(got.EventObject, std::string_view(event.data(), event.size()));
  inPlace.EventObject = got.EventObject;
  expectSameRequest(got, inPlace);
  return err;
}

void expectSameResponse(const InvokeResponse& want, const InvokeResponse& got) {
  EXPECT_EQ(want.RequestID, got.RequestID);
  EXPECT_EQ(want.Success, got.Success);
  EXPECT_EQ(want.FuncResult, got.FuncResult);
  EXPECT_EQ(want.FuncError, got.FuncError);
}

// --- Accepted requests ----------------------------------------------------

struct AcceptCase {
  const char* name;
  std::string line;
  InvokeRequest want;
};

TEST(DecodeRequestTest, AcceptsValidRequests) {
  const AcceptCase cases[] = {
      {"all fields",
       R"({"RequestID":"r1","AccessKeyID":"ak","AccessKeySecret":"sk","SecurityToken":"st",)"
       R"("FunctionJev":"fn","FunctionTimeout":30,"ClientContext":"cc","EventObject":"ev"})",
       {"r1", "ak", "sk", "st", "fn", 30, "cc", "ev"}},
      {"empty object leaves every field empty", "{}", {}},
      {"null leaves every field empty", "null", {}},
      {"null surrounded by whitespace", " \t\r\nnull\r\n\t ", {}},
      {"whitespace everywhere JSON allows it",
       " \t{ \"RequestID\" \r\n: \"r\" , \"FunctionTimeout\"\t:\t-7 }\n ",
       req().RequestID("r").FunctionTimeout(-7)},
      {"fields in any order",
       R"({"EventObject":"e","RequestID":"r","FunctionTimeout":1})",
       req().RequestID("r").FunctionTimeout(1).EventObject("e")},
      {"unknown keys with every kind of value are skipped",
       R"({"a":{"x":[1,-2.5e+3,true,false,null,"s\"\u00e9",{},[]],"y":{"z":{}}},"b":[],)"
       R"("c":"\ud83d\ude00","d":0,"e":true,"f":null,"RequestID":"r","g":[[[["deep"]]]]})",
       req().RequestID("r")},
      {"unknown key holding the name of a field inside a value",
       R"({"x":{"RequestID":"inner"},"y":["EventObject","e"]})", {}},
      {"later duplicate wins", R"({"RequestID":"a","RequestID":"b"})", req().RequestID("b")},
      {"later null empties a string field", R"({"RequestID":"a","RequestID":null})", {}},
      {"later null zeroes FunctionTimeout", R"({"FunctionTimeout":5,"FunctionTimeout":null})", {}},
      {"case-folded duplicate wins over an earlier exact key",
       R"({"RequestID":"exact","requestid":"folded"})", req().RequestID("folded")},
      {"exact key after a case-folded one wins", R"({"REQUESTID":"folded","RequestID":"exact"})",
       req().RequestID("exact")},
      {"lower case key", R"({"requestid":"r","eventobject":"e"})",
       req().RequestID("r").EventObject("e")},
      {"upper case key", R"({"ACCESSKEYSECRET":"s","FUNCTIONTIMEOUT":2})",
       req().AccessKeySecret("s").FunctionTimeout(2)},
      {"Kelvin sign folds to k", "{\"Access\xE2\x84\xAA" "eySecret\":\"s\"}",
       req().AccessKeySecret("s")},
      {"escaped Kelvin sign folds to k", R"({"\u212aeyless":1,"AccessKeyI\u0064":"k"})",
       req().AccessKeyID("k")},
      {"long s folds to s", "{\"acce\xC5\xBF\xC5\xBFKeyID\":\"k\"}", req().AccessKeyID("k")},
      {"escaped long s folds to s", R"({"\u017fecurityToken":"t"})", req().SecurityToken("t")},
      {"key written with escapes", R"({"\u0052equest\u0049\u0044":"r","Event\u004fbject":"e"})",
       req().RequestID("r").EventObject("e")},
      {"key with escaped solidus is a different key", R"({"Request\/ID":"r"})", {}},
      {"key with a trailing space is a different key", R"({"RequestID ":"r"})", {}},
      {"key that folds to a prefix does not match", R"({"requesti":"r"})", {}},
      {"dotless i does not fold to i", "{\"Request\xC4\xB1" "D\":\"r\"}", {}},
      {"null for every field",
       R"({"RequestID":null,"AccessKeyID":null,"AccessKeySecret":null,"SecurityToken":null,)"
       R"("FunctionJev":null,"FunctionTimeout":null,"ClientContext":null,"EventObject":null})",
       {}},
      {"largest FunctionTimeout", R"({"FunctionTimeout":9223372036854775807})",
       req().FunctionTimeout(INT64_MAX)},
      {"smallest FunctionTimeout", R"({"FunctionTimeout":-9223372036854775808})",
       req().FunctionTimeout(INT64_MIN)},
      {"minus zero FunctionTimeout", R"({"FunctionTimeout":-0})", {}},
      {"zero FunctionTimeout", R"({"FunctionTimeout":0})", {}},
      {"empty strings", R"({"RequestID":"","EventObject":""})", {}},
      {"event object holding JSON", R"({"EventObject":"{\"k\":[1,2],\"s\":\"v\"}"})",
       req().EventObject(R"({"k":[1,2],"s":"v"})")},
      {"unknown key with an invalid UTF-8 value", "{\"x\":\"\xFF\xC0\"}", {}},
      {"unknown key with a huge number", R"({"x":123456789012345678901234567890e999})", {}},
  };
  for (const AcceptCase& c : cases) {
    SCOPED_TRACE(c.name);
    InvokeRequest got;
    got.RequestID = "stale";  // a reused request must be reset
    got.FunctionTimeout = 99;
    const Error err = decodeBothWays(c.line, got);
    ASSERT_TRUE(err.ok()) << err.message();
    expectSameRequest(c.want, got);
  }
}

TEST(DecodeRequestTest, BalancedDeepNestingUnderUnknownKeyIsAccepted) {
  const std::size_t depth = 60000;
  const std::string line = "{\"x\":" + std::string(depth, '[') + std::string(depth, ']') +
                           ",\"y\":" + [&] {
                             std::string s;
                             for (std::size_t i = 0; i < depth; ++i) s += "{\"a\":";
                             return s + "1" + std::string(depth, '}');
                           }() +
                           ",\"RequestID\":\"r\"}";
  InvokeRequest got;
  const Error err = decodeRequest(line, got);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ("r", got.RequestID);
}

// --- Rejected lines -------------------------------------------------------

struct RejectCase {
  const char* name;
  std::string line;
  std::string message;  // the whole message
};

// Every line fails to decode as a Message (InvokeRequest by default) with
// exactly its message.
template <typename Message = InvokeRequest>
void expectRejected(const std::vector<RejectCase>& cases) {
  for (const RejectCase& c : cases) {
    SCOPED_TRACE(c.name);
    Message got;
    Error err;
    if constexpr (std::is_same_v<Message, InvokeRequest>) {
      err = decodeBothWays(c.line, got);
    } else {
      err = decodeResponse(c.line, got);
    }
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(ErrorCode::kDecode, err.code());
    EXPECT_EQ(c.message, err.message());
  }
}

constexpr const char* kEnd = "unexpected end of JSON input";

TEST(DecodeRequestTest, RejectsWhatIsNotOneObjectOrNull) {
  expectRejected({
      {"empty line", "", kEnd},
      {"only whitespace", " \t\r\n", kEnd},
      {"second object", "{} {}", "invalid character '{' after top-level value"},
      {"second null", "null null", "invalid character 'n' after top-level value"},
      {"trailing garbage", R"({"RequestID":"r"}x)", "invalid character 'x' after top-level value"},
      {"trailing comma after the object", "{},", "invalid character ',' after top-level value"},
      {"trailing NUL byte", "{}\0"s, "invalid character '\\x00' after top-level value"},
      {"top-level array", "[]", "cannot unmarshal array into value of type InvokeRequest"},
      {"top-level string", R"("x")", "cannot unmarshal string into value of type InvokeRequest"},
      {"top-level number", "12", "cannot unmarshal number into value of type InvokeRequest"},
      {"top-level true", "true", "cannot unmarshal bool into value of type InvokeRequest"},
      {"top-level false", "false", "cannot unmarshal bool into value of type InvokeRequest"},
      {"syntax error wins over top-level type", "[1,]",
       "invalid character ']' looking for beginning of value"},
      {"garbage after top-level array reported first", "[] x",
       "invalid character 'x' after top-level value"},
      {"misspelt null", "nul", kEnd},
      {"null with wrong letter", "nulL", "invalid character 'L' in literal null (expecting 'l')"},
      {"byte order mark", "\xEF\xBB\xBF{}", "invalid character '\\xef' looking for beginning of value"},
      {"form feed is not whitespace", "\f{}", "invalid character '\\x0c' looking for beginning of value"},
      {"single quotes", "{'a':1}", "invalid character '\\'' looking for beginning of object key string"},
  });
}

TEST(DecodeRequestTest, RejectsBrokenObjectSyntax) {
  expectRejected({
      {"unterminated object", R"({"RequestID":"r")", kEnd},
      {"unterminated object after comma", R"({"RequestID":"r",)", kEnd},
      {"unterminated key", R"({"Request)", kEnd},
      {"unterminated value string", R"({"RequestID":"r)", kEnd},
      {"only an opening brace", "{", kEnd},
      {"trailing comma", R"({"RequestID":"r",})",
       "invalid character '}' looking for beginning of object key string"},
      {"missing colon", R"({"RequestID" "r"})", "invalid character '\"' after object key"},
      {"missing value", R"({"RequestID":})", "invalid character '}' looking for beginning of value"},
      {"missing comma", R"({"RequestID":"r" "EventObject":"e"})",
       "invalid character '\"' after object key:value pair"},
      {"unquoted key", "{RequestID:1}", "invalid character 'R' looking for beginning of object key string"},
      {"number key", "{1:1}", "invalid character '1' looking for beginning of object key string"},
      {"closing bracket for object", R"({"RequestID":"r"])",
       "invalid character ']' after object key:value pair"},
      {"leading zero under unknown key", R"({"x":01})",
       "invalid character '1' after object key:value pair"},
      {"leading zero in FunctionTimeout", R"({"FunctionTimeout":007})",
       "invalid character '0' after object key:value pair"},
      {"plus sign", R"({"x":+1})", "invalid character '+' looking for beginning of value"},
      {"bare minus", R"({"x":-})", "invalid character '}' in numeric literal"},
      {"fraction without digits", R"({"x":1.})", "invalid character '}' after decimal point in numeric literal"},
      {"exponent without digits", R"({"x":1e+})", "invalid character '}' in exponent of numeric literal"},
      {"leading dot", R"({"x":.5})", "invalid character '.' looking for beginning of value"},
      {"number cut at end", R"({"x":1e)", kEnd},
      {"trailing comma in nested array", R"({"x":[1,2,]})", "invalid character ']' looking for beginning of value"},
      {"trailing comma in nested object", R"({"x":{"a":1,}})",
       "invalid character '}' looking for beginning of object key string"},
      {"missing comma in nested array", R"({"x":[1 2]})", "invalid character '2' after array element"},
      {"mismatched nested closer", R"({"x":[1}})", "invalid character '}' after array element"},
      {"missing colon in nested object", R"({"x":{"a" 1}})", "invalid character '1' after object key"},
      {"bad literal under unknown key", R"({"x":tru})", "invalid character '}' in literal true (expecting 'e')"},
      {"capitalised literal", R"({"x":True})", "invalid character 'T' looking for beginning of value"},
      {"NaN", R"({"x":NaN})", "invalid character 'N' looking for beginning of value"},
      {"unterminated nested array", R"({"x":[1,2)", kEnd},
      {"syntax error after a type mismatch is reported first", R"({"RequestID":1,})",
       "invalid character '}' looking for beginning of object key string"},
  });
}

TEST(DecodeRequestTest, RejectsWrongFieldTypes) {
  const std::string field_int = " into field FunctionTimeout of type int64";
  const std::string field_str = " into field RequestID of type string";
  expectRejected({
      {"string field holds a number", R"({"RequestID":1})", "cannot unmarshal number" + field_str},
      {"string field holds true", R"({"RequestID":true})", "cannot unmarshal bool" + field_str},
      {"string field holds an object", R"({"RequestID":{}})", "cannot unmarshal object" + field_str},
      {"string field holds an array", R"({"RequestID":["r"]})", "cannot unmarshal array" + field_str},
      {"case-folded string field holds a number", R"({"eventobject":0})",
       "cannot unmarshal number into field EventObject of type string"},
      {"FunctionTimeout with a fraction", R"({"FunctionTimeout":1.5})",
       "cannot unmarshal number 1.5" + field_int},
      {"FunctionTimeout with zero fraction", R"({"FunctionTimeout":1.0})",
       "cannot unmarshal number 1.0" + field_int},
      {"FunctionTimeout with exponent", R"({"FunctionTimeout":3e1})",
       "cannot unmarshal number 3e1" + field_int},
      {"FunctionTimeout with capital exponent", R"({"FunctionTimeout":1E0})",
       "cannot unmarshal number 1E0" + field_int},
      {"FunctionTimeout one past the maximum", R"({"FunctionTimeout":9223372036854775808})",
       "cannot unmarshal number 9223372036854775808" + field_int},
      {"FunctionTimeout one past the minimum", R"({"FunctionTimeout":-9223372036854775809})",
       "cannot unmarshal number -9223372036854775809" + field_int},
      {"FunctionTimeout far out of range, text shortened",
       R"({"FunctionTimeout":)" + std::string(100, '9') + "}",
       "cannot unmarshal number " + std::string(40, '9') + "..." + field_int},
      {"FunctionTimeout as a string", R"({"FunctionTimeout":"30"})", "cannot unmarshal string" + field_int},
      {"FunctionTimeout as a bool", R"({"FunctionTimeout":false})", "cannot unmarshal bool" + field_int},
      {"first mismatch is the one reported", R"({"RequestID":1,"FunctionTimeout":"x"})",
       "cannot unmarshal number" + field_str},
      {"mismatch reported even if a later duplicate is valid", R"({"RequestID":1,"RequestID":"r"})",
       "cannot unmarshal number" + field_str},
  });
}

TEST(DecodeRequestTest, RejectsBrokenStrings) {
  expectRejected({
      {"unknown escape", R"({"EventObject":"\x"})", "invalid character 'x' in string escape code"},
      {"escaped single quote", R"({"EventObject":"\'"})", "invalid character '\\'' in string escape code"},
      {"bad hex digit", R"({"EventObject":"\u12G4"})",
       "invalid character 'G' in \\u hexadecimal character escape"},
      {"short \\u escape", R"({"EventObject":"\u12"})",
       "invalid character '\"' in \\u hexadecimal character escape"},
      {"\\u escape cut at end", R"({"EventObject":"\u12)", kEnd},
      {"backslash at end", R"({"EventObject":"\)", kEnd},
      {"bad escape after a high surrogate", R"({"EventObject":"\ud800\uzzzz"})",
       "invalid character 'z' in \\u hexadecimal character escape"},
      {"high surrogate then a cut \\u escape", R"({"EventObject":"\ud800\u"})",
       "invalid character '\"' in \\u hexadecimal character escape"},
      {"bad escape in unknown key's value", R"({"x":"\a"})", "invalid character 'a' in string escape code"},
      {"bad hex in unknown key's value", R"({"x":"\u00g0"})",
       "invalid character 'g' in \\u hexadecimal character escape"},
      {"bad escape in key", R"({"\q":1})", "invalid character 'q' in string escape code"},
      {"raw line feed", "{\"EventObject\":\"a\nb\"}", "invalid character '\\x0a' in string literal"},
      {"raw tab", "{\"EventObject\":\"a\tb\"}", "invalid character '\\x09' in string literal"},
      {"raw NUL", "{\"EventObject\":\"a\0b\"}"s, "invalid character '\\x00' in string literal"},
      {"raw 0x1f in unknown key's value", "{\"x\":\"\x1f\"}", "invalid character '\\x1f' in string literal"},
      {"raw control byte in key", "{\"a\x01\":1}", "invalid character '\\x01' in string literal"},
      {"raw control byte after non-ASCII", "{\"EventObject\":\"\xC3\xA9\x02\"}",
       "invalid character '\\x02' in string literal"},
      {"raw control byte deep in a long string",
       "{\"EventObject\":\"" + std::string(1000, 'a') + "\x7f\x1b\"}",
       "invalid character '\\x1b' in string literal"},
      {"unterminated long string", "{\"EventObject\":\"" + std::string(1000, 'a'), kEnd},
  });
}

TEST(DecodeRequestTest, DeepNestingFailsWithoutOverflowingTheStack) {
  const std::size_t depth = 131071;
  const std::vector<RejectCase> cases = {
      {"open brackets at top level", std::string(depth, '['), kEnd},
      {"open brackets under unknown key", "{\"x\":" + std::string(depth - 6, '['), kEnd},
      {"open braces under unknown key",
       [&] {
         std::string s = "{\"x\":";
         while (s.size() + 5 <= depth) s += "{\"a\":";
         return s;
       }(),
       kEnd},
      {"deep brackets closed by the wrong bracket",
       "{\"x\":" + std::string(60000, '[') + std::string(59999, ']') + "}}",
       "invalid character '}' after array element"},
  };
  expectRejected(cases);
}

// --- String decoding ------------------------------------------------------

struct StringCase {
  const char* name;
  std::string json;  // between the quotes, as on the wire
  std::string want;  // decoded bytes
};

TEST(DecodeRequestTest, DecodesStrings) {
  const StringCase cases[] = {
      {"plain ASCII", "hello, world", "hello, world"},
      {"two-character escapes", R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
      {"\\u escapes of ASCII", R"(\u0041\u007a\u0020)", "Az "},
      {"\\u escape upper and lower hex", R"(\u00E9\u00e9)", "\xC3\xA9\xC3\xA9"},
      {"\\u0000 keeps a NUL byte", R"(a\u0000b)", "a\0b"s},
      {"two-byte code point", R"(\u07ff)", "\xDF\xBF"},
      {"three-byte code point", R"(\u20ac\uffff)", "\xE2\x82\xAC\xEF\xBF\xBF"},
      {"surrogate pair", R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {"highest surrogate pair", R"(\udbff\udfff)", "\xF4\x8F\xBF\xBF"},
      {"lone high surrogate at end", R"(a\ud800)", "a\xEF\xBF\xBD"},
      {"lone high surrogate before text", R"(\ud800x)", "\xEF\xBF\xBDx"},
      {"lone low surrogate", R"(\udc00x)", "\xEF\xBF\xBDx"},
      {"low before high", R"(\ude00\ud83d)", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"high then non-surrogate escape", R"(\ud800\u0041)", "\xEF\xBF\xBD" "A"},
      {"high then escape above the low range", R"(\ud800\ue000)", "\xEF\xBF\xBD\xEE\x80\x80"},
      {"high then high then low", R"(\ud800\ud83d\ude00)", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"high then two-character escape", R"(\ud800\n)", "\xEF\xBF\xBD\n"},
      {"raw valid UTF-8", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"raw U+2028 kept", "\xE2\x80\xA8", "\xE2\x80\xA8"},
      {"DEL kept", "\x7f", "\x7f"},
      {"raw invalid byte", "a\xFFz", "a\xEF\xBF\xBDz"},
      {"each invalid byte replaced", "\x80\x81\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"truncated sequence, one per byte", "\xF0\x9F\x98z", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz"},
      {"truncated at closing quote", "\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong two-byte", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong three-byte", "\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"encoded surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"F5 lead byte", "\xF5\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"valid after invalid", "\xFF\xC3\xA9", "\xEF\xBF\xBD\xC3\xA9"},
      {"escape between UTF-8", "\xC3\xA9\\n\xC3\xA9", "\xC3\xA9\n\xC3\xA9"},
  };
  for (const StringCase& c : cases) {
    SCOPED_TRACE(c.name);
    InvokeRequest got;
    const std::string line = "{\"EventObject\":\"" + c.json + "\",\"ClientContext\":\"" + c.json + "\"}";
    const Error err = decodeBothWays(line, got);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(c.want, got.EventObject);
    EXPECT_EQ(c.want, got.ClientContext);
  }
}

// Strings of every length around the 8- and 16-byte scanning blocks, with
// one byte of each interesting kind at every position, raw and escaped.
TEST(DecodeRequestTest, DecodesAcrossScanBlockBoundaries) {
  const std::string markers[] = {"\"", "\\", "\n", "\x01", "\x7f", "\xC3\xA9", "\xE2\x80\xA8",
                                  "\xF0\x9F\x98\x80", "\xFF", "\xE2\x82", "<"};
  for (std::size_t len = 0; len <= 64; ++len) {
    for (std::size_t pos = 0; pos <= len; ++pos) {
      for (const std::string& marker : markers) {
        std::string text(len, 'a');
        text.insert(pos, marker);
        SCOPED_TRACE("length " + std::to_string(len) + " at " + std::to_string(pos));
        InvokeRequest got;
        const Error err = decodeBothWays("{\"EventObject\":" + appendJsonStringReference(text) + "}", got);
        ASSERT_TRUE(err.ok()) << err.message();
        ASSERT_EQ(referenceSanitize(text), got.EventObject);
        if (marker == "\"" || marker == "\\" || marker == "\n" || marker == "\x01") continue;
        // The same bytes raw, with no escaping at all.
        const Error raw_err = decodeBothWays("{\"EventObject\":\"" + text + "\"}", got);
        ASSERT_TRUE(raw_err.ok()) << raw_err.message();
        ASSERT_EQ(referenceSanitize(text), got.EventObject);
      }
    }
  }
}

// Escapes of every form at every offset of the widest (64-byte) blocks and
// across their ends, alone and in runs, with line enough after them for
// the block code: each decodes to its bytes, the text around it intact;
// broken ones fail as they do anywhere else.
TEST(DecodeRequestTest, DecodesEveryEscapeAtEveryBlockOffset) {
  const std::pair<std::string, std::string> escapes[] = {
      {R"(\")", "\""}, {R"(\\)", "\\"}, {R"(\/)", "/"}, {R"(\b)", "\b"}, {R"(\f)", "\f"},
      {R"(\n)", "\n"}, {R"(\r)", "\r"}, {R"(\t)", "\t"}, {R"(\u003c)", "<"}, {R"(\u003E)", ">"},
      {R"(\u0026)", "&"}, {R"(\u0000)", "\0"s}, {R"(\u007f)", "\x7f"}, {R"(\u0080)", "\xC2\x80"},
      {R"(\u00e9)", "\xC3\xA9"}, {R"(\u0100)", "\xC4\x80"}, {R"(\u20ac)", "\xE2\x82\xAC"},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"}, {R"(\ud800)", "\xEF\xBF\xBD"},
  };
  const std::pair<std::string, std::string> broken[] = {
      {R"(\u00g1)", "invalid character 'g' in \\u hexadecimal character escape"},
      {R"(\u0:3c)", "invalid character ':' in \\u hexadecimal character escape"},
      {R"(\q)", "invalid character 'q' in string escape code"},
  };
  constexpr std::size_t kSpan = 150;
  for (std::size_t pos = 0; pos <= 130; ++pos) {
    const std::string before(pos, 'a');
    const std::string after(kSpan - pos, 'b');
    for (const auto& [escape, decoded] : escapes) {
      for (const int run : {1, 3}) {
        std::string json = before, want = before;
        for (int i = 0; i < run; ++i) {
          json += escape;
          want += decoded;
        }
        SCOPED_TRACE(escape + " x" + std::to_string(run) + " at " + std::to_string(pos));
        InvokeRequest got;
        const Error err = decodeBothWays(
            "{\"EventObject\":\"" + json + after + "\",\"ClientContext\":\"tail\"}", got);
        ASSERT_TRUE(err.ok()) << err.message();
        ASSERT_EQ(want + after, got.EventObject);
        ASSERT_EQ("tail", got.ClientContext);
      }
    }
    for (const auto& [escape, message] : broken) {
      SCOPED_TRACE(escape + " at " + std::to_string(pos));
      InvokeRequest got;
      const Error err = decodeBothWays("{\"EventObject\":\"" + before + escape + after + "\"}", got);
      ASSERT_FALSE(err.ok());
      ASSERT_EQ(message, err.message());
    }
  }
}

// Decodes `body` (the rest of a line after EventObject's opening quote) as
// a line of valid UTF-8 does, through the block paths, and with an invalid
// byte first, which sends the whole string through the general decoder:
// both must give `want` (after that byte's U+FFFD), or both fail with
// `message`. Lines are copied to buffers of their exact size, so that a
// read past a line's end shows under AddressSanitizer.
void expectDecodersAgree(const std::string& body, const std::string& want,
                         const std::string& message = "") {
  const std::string prefix = "{\"EventObject\":\"";
  for (const bool general : {false, true}) {
    SCOPED_TRACE(general ? "general decoder" : "block paths");
    const std::string line = prefix + (general ? "\xFF" : "") + body;
    const std::vector<char> exact(line.begin(), line.end());
    InvokeRequest got;
    const Error err = decodeRequest(std::string_view(exact.data(), exact.size()), got);
    if (!message.empty()) {
      ASSERT_FALSE(err.ok());
      ASSERT_EQ(message, err.message());
      continue;
    }
    ASSERT_TRUE(err.ok()) << err.message();
    ASSERT_EQ((general ? "\xEF\xBF\xBD" : "") + want, got.EventObject);
  }
}

// A string that starts with an escape, as the hex block path does, then
// `lead` plain bytes, then `json` four times over: `json` meets every
// offset of the blocks and its escapes run over their ends. Plain text
// after it is long enough for the blocks to reach past it.
std::string hexEscapeRun(std::size_t lead, std::string_view json) {
  std::string s = "\\u003c" + std::string(lead, 'a');
  for (int i = 0; i < 4; ++i) s += json;
  return s + std::string(48, 'z');
}

// Closes EventObject and adds a member long enough for the blocks to reach
// the closing quote.
std::string closeBeforeMore() { return "\",\"x\":\"" + std::string(40, 'y') + "\"}"; }

TEST(DecodeRequestTest, DecodesHexEscapeRunsAsTheGeneralDecoderDoes) {
  const StringCase cases[] = {
      {"markup", R"(\u003cp\u003e \u0026amp;\u003c/p\u003e)", "<p> &amp;</p>"},
      {"upper and mixed case hex", R"(\u003C\u003E\u002A\u002b\u004F\u004f\u00aB)",
       "<>*+OO\xC2\xAB"},
      {"every high digit of ASCII", R"(\u0000\u0011\u0022\u0033\u0044\u0055\u0066\u0077\u007F)",
       "\0\x11\"3DUfw\x7f"s},
      {"non-ASCII below U+0100", R"(\u00e9\u00C9\u0080\u00ff)", "\xC3\xA9\xC3\x89\xC2\x80\xC3\xBF"},
      {"U+0080 among markup", R"(\u003c\u0080\u003e)", "<\xC2\x80>"},
      {"U+009F among markup", R"(\u003c\u009F)", "<\xC2\x9F"},
      {"U+00E9 among markup", R"(\u0026\u00e9)", "&\xC3\xA9"},
      {"above U+00FF", R"(\u0100\u07FF\u0800\u20AC\uFFFF)",
       "\xC4\x80\xDF\xBF\xE0\xA0\x80\xE2\x82\xAC\xEF\xBF\xBF"},
      {"surrogates", R"(\ud83d\ude00\uD800x\uDC00)", "\xF0\x9F\x98\x80\xEF\xBF\xBDx\xEF\xBF\xBD"},
      {"escaped backslashes before u00", R"(\\u0041\\\u0041)", "\\u0041\\A"},
      {"two-character escapes between", R"(\u003c\n\u003e\"\/\\\t)", "<\n>\"/\\\t"},
      {"every two-character escape", R"(\u003c\"\\\/\b\f\n\r\t\u003e)", "<\"\\/\b\f\n\r\t>"},
      {"backslash runs", R"(\\\\\u003c\\\\\\\u003e\\)", "\\\\<\\\\\\>\\"},
      {"two-character escapes alone", R"(\n\t\"x)", "\n\t\"x"},
      {"raw UTF-8 between", "\\u003c\xC3\xA9\\u003e\xF0\x9F\x98\x80\\u0026",
       "<\xC3\xA9>\xF0\x9F\x98\x80&"},
      {"u00 digits without a backslash", R"(u003c\u003c)", "u003c<"},
      {"escapes back to back", R"(\u003c\u003c\u003c\u003c\u003c\u003c)", "<<<<<<"},
  };
  for (const StringCase& c : cases) {
    for (std::size_t lead = 0; lead <= 40; ++lead) {
      SCOPED_TRACE(std::string(c.name) + " after " + std::to_string(lead) + " bytes");
      std::string want = std::string("<").append(lead, 'a');
      for (int i = 0; i < 4; ++i) want += c.want;
      want += std::string(48, 'z');
      ASSERT_NO_FATAL_FAILURE(
          expectDecodersAgree(hexEscapeRun(lead, c.json) + closeBeforeMore(), want));
    }
  }
}

// Where the runtime finds the event: between the quotes of the line it
// read, unless the event's text is not valid UTF-8.
TEST(DecodeRequestInPlaceTest, LeavesTheEventInTheLineUnlessItNeedsReplacements) {
  struct Case {
    const char* name;
    std::string json;       // between the quotes
    std::string_view want;  // decoded
    bool inLine;
  };
  const Case cases[] = {
      {"plain ASCII is not copied at all", "plain text", "plain text", true},
      {"valid UTF-8 is not copied at all", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9", true},
      {"escapes decode over their own bytes", R"(say \"hi\" \u003cb\u003e)", "say \"hi\" <b>", true},
      {"a surrogate pair decodes over its own bytes", R"(\ud83d\ude00!)", "\xF0\x9F\x98\x80!", true},
      {"invalid UTF-8 is decoded elsewhere", "a\xFF", "a\xEF\xBF\xBD", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string prefix = R"({"RequestID":"r","EventObject":")";
    std::string line = prefix + c.json + R"(","ClientContext":"after"})";
    InvokeRequest got;
    std::span<char> event;
    const Error err = decodeRequestInPlace(line, got, event);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(c.want, std::string_view(event.data(), event.size()));
    EXPECT_EQ(c.inLine, event.data() == line.data() + prefix.size());
    EXPECT_EQ("r", got.RequestID);
    EXPECT_EQ("after", got.ClientContext);
  }
}

TEST(DecodeRequestTest, RejectsBrokenHexEscapesAsTheGeneralDecoderDoes) {
  const std::string hex = " in \\u hexadecimal character escape";
  const struct {
    const char* name;
    std::string json;
    std::string message;
  } cases[] = {
      {"bad first digit", R"(\ug03c)", "invalid character 'g'" + hex},
      {"bad second digit", R"(\u0x3c)", "invalid character 'x'" + hex},
      {"bad third digit", R"(\u00G3)", "invalid character 'G'" + hex},
      {"bad fourth digit", R"(\u003g)", "invalid character 'g'" + hex},
      {"space as the fourth digit", R"(\u003 )", "invalid character ' '" + hex},
      // The neighbours of the digits' and letters' ranges.
      {"slash as the fourth digit", R"(\u003/)", "invalid character '/'" + hex},
      {"colon as the fourth digit", R"(\u003:)", "invalid character ':'" + hex},
      {"at sign as the fourth digit", R"(\u003@)", "invalid character '@'" + hex},
      {"G as the fourth digit", R"(\u003G)", "invalid character 'G'" + hex},
      {"backquote as the fourth digit", R"(\u003`)", "invalid character '`'" + hex},
      {"slash as the third digit", R"(\u00/c)", "invalid character '/'" + hex},
      {"colon as the third digit", R"(\u00:c)", "invalid character ':'" + hex},
      {"quote as a digit", R"(\u00")", "invalid character '\"'" + hex},
      {"control byte as a digit", std::string("\\u00\x01") + 'c',
       "invalid character '\\x01'" + hex},
      {"non-ASCII as a digit", "\\u00\xC3\xA9", "invalid character '\\xc3'" + hex},
      {"backslash as a digit", R"(\u00\u003c)", "invalid character '\\'" + hex},
      {"bad digit after a high surrogate", R"(\ud800\u00zz)", "invalid character 'z'" + hex},
      {"capital U", R"(\U003c)", "invalid character 'U' in string escape code"},
      {"raw control byte", "\x1f", "invalid character '\\x1f' in string literal"},
      {"raw tab after two-character escapes", "\\n\\\"\t",
       "invalid character '\\x09' in string literal"},
      {"unknown escape letter", R"(\a)", "invalid character 'a' in string escape code"},
      {"escaped single quote", R"(\')", "invalid character '\\'' in string escape code"},
  };
  for (const auto& c : cases) {
    for (std::size_t lead = 0; lead <= 40; ++lead) {
      SCOPED_TRACE(std::string(c.name) + " after " + std::to_string(lead) + " bytes");
      const std::string body =
          hexEscapeRun(lead, R"(\u003e\u0026)") + c.json + std::string(48, 'z') + closeBeforeMore();
      ASSERT_NO_FATAL_FAILURE(expectDecodersAgree(body, "", c.message));
    }
  }
}

// Lines cut at every byte of their last escapes.
TEST(DecodeRequestTest, LineEndingInsideHexEscapesIsAnEndOfInput) {
  for (std::size_t lead = 0; lead <= 40; ++lead) {
    const std::string run = hexEscapeRun(lead, "") + R"(\u003C\u003e\u00e9\ud83d\ude00\u0026)";
    for (std::size_t cut = run.size() - 40; cut < run.size(); ++cut) {
      SCOPED_TRACE("after " + std::to_string(lead) + " bytes, cut at " + std::to_string(cut));
      ASSERT_NO_FATAL_FAILURE(expectDecodersAgree(run.substr(0, cut), "", kEnd));
    }
  }
}

// --- The encoder ------------------------------------------------------------

struct EncodeCase {
  const char* name;
  std::string text;
  std::string want;  // with the quotes
};

TEST(AppendJsonStringTest, EscapesAsTheResponseFormatRequires) {
  const EncodeCase cases[] = {
      {"empty", "", R"("")"},
      {"plain ASCII unchanged", "Hello, World! 0123 ~", R"("Hello, World! 0123 ~")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"line feed, carriage return, tab", "\n\r\t", R"("\n\r\t")"},
      {"form feed as \\u000c", "\f", R"("\u000c")"},
      {"backspace as \\u0008", "\b", R"("\u0008")"},
      {"NUL", "\0"s, R"("\u0000")"},
      {"other control bytes", "\x01\x1f\x1b", R"("\u0001\u001f\u001b")"},
      {"angle brackets and ampersand", "<a>&", R"("\u003ca\u003e\u0026")"},
      {"neighbours of the folded compares unchanged", "$%'=?;", R"("$%'=?;")"},
      {"solidus unchanged", "a/b", R"("a/b")"},
      {"DEL unchanged", "\x7f", "\"\x7f\""},
      {"valid multi-byte UTF-8 unchanged", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBF",
       "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBF\""},
      {"U+2028 and U+2029", "a\xE2\x80\xA8" "b\xE2\x80\xA9", R"("a\u2028b\u2029")"},
      {"U+2027 and U+202A unchanged", "\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},
      {"invalid byte", "a\xFF" "b", R"("a\ufffdb")"},
      {"stray continuation bytes, one each", "\x80\xBF", R"("\ufffd\ufffd")"},
      {"truncated sequence, one per byte", "\xF0\x9F\x98", R"("\ufffd\ufffd\ufffd")"},
      {"truncated U+2028", "\xE2\x80", R"("\ufffd\ufffd")"},
      {"overlong slash", "\xC0\xAF", R"("\ufffd\ufffd")"},
      {"encoded surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"highest code point unchanged", "\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},
      {"invalid then valid", "\xE2\xC3\xA9", "\"\\ufffd\xC3\xA9\""},
  };
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, encoded(c.text));
  }
}

TEST(AppendJsonStringTest, AppendsToWhatIsThere) {
  std::string out = "prefix:";
  appendJsonString("a<", out);
  EXPECT_EQ(R"(prefix:"a\u003c")", out);
}

// Every length 0..64 with one marker byte or sequence at every position,
// so each kind of stop lands on every offset of the 8- and 16-byte blocks.
TEST(AppendJsonStringTest, MatchesReferenceAcrossBlockBoundaries) {
  const std::string markers[] = {"\"", "\\", "\n", "\x01", "\x1f", "\x7f", "<", ">", "&",
                                  "\xC3\xA9", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xF0\x9F\x98\x80",
                                  "\xFF", "\x80", "\xE2\x82", "\xF0\x9F\x98", "\xED\xA0\x80"};
  for (std::size_t len = 0; len <= 64; ++len) {
    for (std::size_t pos = 0; pos <= len; ++pos) {
      for (const std::string& marker : markers) {
        std::string text(len, 'x');
        text.insert(pos, marker);
        SCOPED_TRACE("length " + std::to_string(len) + " at " + std::to_string(pos));
        ASSERT_EQ(appendJsonStringReference(text), encoded(text));
      }
    }
  }
}

std::string randomBytes(std::mt19937& rng, std::size_t len) {
  std::string s(len, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

std::string randomValidUtf8(std::mt19937& rng, std::size_t len) {
  std::string s;
  while (s.size() < len) {
    std::uint32_t cp;
    switch (rng() % 4) {
      case 0: cp = rng() % 0x80; break;
      case 1: cp = 0x80 + rng() % (0x800 - 0x80); break;
      case 2: cp = 0x800 + rng() % (0x10000 - 0x800); break;
      default: cp = 0x10000 + rng() % (0x110000 - 0x10000); break;
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      s += static_cast<char>(0xC0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      s += static_cast<char>(0xE0 | (cp >> 12));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (cp >> 18));
      s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return s;
}

TEST(AppendJsonStringTest, MatchesReferenceOnRandomInput) {
  std::mt19937 rng(20240611);
  for (int i = 0; i < 3000; ++i) {
    const std::size_t len = rng() % 300;
    const std::string inputs[] = {randomBytes(rng, len), randomText(rng, len), randomValidUtf8(rng, len)};
    for (const std::string& text : inputs) {
      SCOPED_TRACE(::testing::PrintToString(text));
      ASSERT_NO_FATAL_FAILURE(expectMatchesReferenceBothWays(text, encoded(text)));
      InvokeRequest got;
      // Raw random text (where JSON allows it raw) decodes to the same.
      if (text.find_first_of("\"\\\x01\n\t"s) == std::string::npos) {
        bool has_control = false;
        for (const char c : text) has_control |= static_cast<unsigned char>(c) < 0x20;
        if (has_control) continue;
        ASSERT_TRUE(decodeBothWays("{\"EventObject\":\"" + text + "\"}", got).ok());
        ASSERT_EQ(referenceSanitize(text), got.EventObject);
      }
    }
  }
}

// Text where nearly every byte needs care: quotes, backslashes, markup,
// control bytes, JavaScript line separators, valid and broken UTF-8.
std::string randomEscapeDense(std::mt19937& rng, std::size_t len) {
  static const std::string pieces[] = {
      "\"", "\\", "<", ">", "&", "\n", "\r", "\t", "\x01", "\x1f", "\0"s, "a", "/",
      "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xE2\x80\xA8", "\xE2\x80\xA9",
      "\xE2", "\xFF", "\x80", "\xED\xA0\x80"};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  std::string s;
  while (s.size() < len) s += pieces[pick(rng)];
  s.resize(len);
  return s;
}

// Both directions against the references, at every length 0..300, from
// every offset of a block and after output already there: the dense path
// and the walk meet every mix of escapes and block boundaries.
TEST(AppendJsonStringTest, MatchesReferenceOnEscapeDenseInput) {
  std::mt19937 rng(20261221);
  for (std::size_t len = 0; len <= 300; ++len) {
    for (std::size_t offset = 0; offset < 16; ++offset) {
      const std::string buffer = randomEscapeDense(rng, offset + len);
      const std::string_view text = std::string_view(buffer).substr(offset);
      SCOPED_TRACE("length " + std::to_string(len) + " at offset " + std::to_string(offset) + ": " +
                   ::testing::PrintToString(std::string(text)));
      std::string out(offset, '.');
      appendJsonString(text, out);
      ASSERT_EQ(std::string(offset, '.'), out.substr(0, offset));
      ASSERT_NO_FATAL_FAILURE(
          expectMatchesReferenceBothWays(text, std::string_view(out).substr(offset), offset));
    }
  }
}

// Events as large as a line holds, escape-dense, valid and not.
TEST(AppendJsonStringTest, MatchesReferenceOnLongEscapeDenseInput) {
  std::mt19937 rng(7);
  const std::string inputs[] = {randomEscapeDense(rng, 100000), randomText(rng, 120000),
                                std::string(50000, '"') + std::string(50000, '<')};
  for (const std::string& text : inputs) {
    SCOPED_TRACE("length " + std::to_string(text.size()));
    ASSERT_NO_FATAL_FAILURE(expectMatchesReferenceBothWays(text, encoded(text)));
  }
}

// A block of 16 bytes with bytes of `escaped` at the bytes set in `mask`.
std::string escapeBlock(std::string_view escaped, unsigned mask) {
  std::string b;
  for (unsigned i = 0; i < 16; ++i) {
    b += (mask >> i & 1) != 0 ? escaped[i % escaped.size()] : static_cast<char>('a' + i);
  }
  return b;
}

// The two kinds of text the encoder spreads a block at a time: markup,
// whose bytes become \u00XX, and escaped JSON, whose get a backslash.
constexpr std::string_view kSpreadKinds[] = {"<>&", "\"\\"};

// Blocks of 16 bytes with markup or quotes and backslashes at the bytes of
// every set of one half, and none, two or all of the other half's, after a
// first escape (which the encoder grows its output for), among blocks of a
// few escapes, at each place a block has in 64 bytes and before plain
// text, both directions against the references.
TEST(AppendJsonStringTest, MatchesReferenceOnEverySpreadPattern) {
  for (const std::string_view escaped : kSpreadKinds) {
    const std::string sparse = escapeBlock(escaped, 0x0101);
    for (unsigned half = 0; half < 2; ++half) {
      for (const unsigned other : {0x00u, 0x81u, 0xFFu}) {
        for (unsigned bits = 0; bits < 256; ++bits) {
          const unsigned mask = half == 0 ? (bits | other << 8) : (other | bits << 8);
          for (int place = 1; place <= 4; ++place) {
            SCOPED_TRACE(std::string(escaped) + " at " + ::testing::PrintToString(mask) + " in block " +
                         std::to_string(place));
            std::string text(1, escaped[0]);
            text += std::string(15, 'y');
            for (int block = 1; block <= 5; ++block) text += block == place ? escapeBlock(escaped, mask) : sparse;
            text += std::string(80, 'z');
            ASSERT_NO_FATAL_FAILURE(expectMatchesReferenceBothWays(text, encoded(text)));
          }
        }
      }
    }
  }
}

// Markup, and escaped JSON, with the other bytes that need care, from
// every offset of a block.
TEST(AppendJsonStringTest, MatchesReferenceOnSpreadTextWithOtherEscapes) {
  const struct {
    const char* name;
    std::string text;
  } others[] = {
      {"alone", ""},
      {"markup", "<a>"},
      {"quotes", "\"x\""},
      {"backslashes", "a\\b"},
      {"line feeds and tabs", "\n\t"},
      {"control bytes", "\x01\x1f"},
      {"valid UTF-8", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"U+2028 and U+2029", "\xE2\x80\xA8\xE2\x80\xA9"},
      {"invalid UTF-8", "\xFF\xE2\x82\xC0\xAF"},
  };
  const std::string_view bodies[] = {"<p>a &amp; b</p><<>>&&<>", "{\"k\":\"v\\n\",\"\\\\\":\"\\\"\"}"};
  for (const std::string_view body : bodies) {
    for (const auto& other : others) {
      for (std::size_t offset = 0; offset < 16; ++offset) {
        SCOPED_TRACE(std::string(body) + " with " + other.name + " from offset " + std::to_string(offset));
        std::string text(offset, 'x');
        while (text.size() < 300) text += std::string(body) + other.text + "word ";
        ASSERT_NO_FATAL_FAILURE(expectMatchesReferenceBothWays(text, encoded(text)));
      }
    }
  }
}

// --- The response line ------------------------------------------------------

struct ResponseCase {
  const char* name;
  InvokeResponse response;
  std::string want;
};

TEST(EncodeResponseTest, WritesCompactLineOmittingEmptyResultAndError) {
  const ResponseCase cases[] = {
      {"success with result", {"r1", true, "hello", ""}, "{\"RequestID\":\"r1\",\"Success\":true,\"result\":\"hello\"}\n"},
      {"success without result", {"r1", true, "", ""}, "{\"RequestID\":\"r1\",\"Success\":true}\n"},
      {"failure with error", {"r2", false, "", "boom"}, "{\"RequestID\":\"r2\",\"Success\":false,\"error\":\"boom\"}\n"},
      {"failure with empty error has two keys", {"r3", false, "", ""}, "{\"RequestID\":\"r3\",\"Success\":false}\n"},
      {"both result and error, result first", {"r", false, "out", "err"},
       "{\"RequestID\":\"r\",\"Success\":false,\"result\":\"out\",\"error\":\"err\"}\n"},
      {"empty request id still written", {"", true, "", ""}, "{\"RequestID\":\"\",\"Success\":true}\n"},
      {"values escaped", {"a\"b", true, "<x>\n", "\xFF"},
       "{\"RequestID\":\"a\\\"b\",\"Success\":true,\"result\":\"\\u003cx\\u003e\\n\",\"error\":\"\\ufffd\"}\n"},
  };
  for (const ResponseCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "earlier\n";
    encodeResponse(c.response, out);
    EXPECT_EQ("earlier\n" + c.want, out);
  }
}

TEST(DecodeResponseTest, AcceptsResponses) {
  const struct {
    const char* name;
    std::string line;
    InvokeResponse want;
  } cases[] = {
      {"all keys", R"({"RequestID":"r","Success":true,"result":"o","error":"e"})", {"r", true, "o", "e"}},
      {"null", "null", {}},
      {"false success", R"({"Success":false})", {}},
      {"null success", R"({"Success":true,"Success":null})", {}},
      {"case-folded keys", R"({"requestid":"r","SUCCESS":true,"Result":"o","ERROR":"e"})", {"r", true, "o", "e"}},
      {"long s folds to s", "{\"\xC5\xBF" "uccess\":true}", resp().Success(true)},
      {"unknown keys skipped", R"({"x":[{"y":null}],"result":"o"})", resp().FuncResult("o")},
      {"struct names are not keys", R"({"FuncResult":"o","FuncError":"e"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InvokeResponse got{"stale", true, "stale", "stale"};
    const Error err = decodeResponse(c.line, got);
    ASSERT_TRUE(err.ok()) << err.message();
    expectSameResponse(c.want, got);
  }
}

TEST(DecodeResponseTest, RejectsMalformedResponses) {
  expectRejected<InvokeResponse>({
      {"empty", "", kEnd},
      {"success as string", R"({"Success":"true"})", "cannot unmarshal string into field Success of type bool"},
      {"success as number", R"({"Success":1})", "cannot unmarshal number into field Success of type bool"},
      {"result as bool", R"({"result":false})", "cannot unmarshal bool into field result of type string"},
      {"top-level array", "[]", "cannot unmarshal array into value of type InvokeResponse"},
      {"with line feed still on", "{}\n{}", "invalid character '{' after top-level value"},
      {"bad literal", R"({"Success":fals})", "invalid character '}' in literal false (expecting 'e')"},
  });
}

// --- Round trips ------------------------------------------------------------

std::string withoutLineFeed(std::string line) {
  EXPECT_FALSE(line.empty());
  EXPECT_EQ('\n', line.back());
  line.pop_back();
  return line;
}

TEST(RoundTripTest, EncodeRequestThenDecodeRequest) {
  const struct {
    const char* name;
    InvokeRequest request;
  } cases[] = {
      {"empty", {}},
      {"typical", {"r-1", "ak", "sk", "tok", "handler", 3000, R"({"a":1})", R"({"key":"value"})"}},
      {"extreme timeouts negative", req().FunctionTimeout(INT64_MIN)},
      {"extreme timeouts positive", req().FunctionTimeout(INT64_MAX)},
      {"every escaped character", req().RequestID("\"\\\n\r\t\b\f<>&\x01\x1f\x7f").EventObject("\0\0x"s)},
      {"non-ASCII text", req().FunctionJev("f\xC3\xA9").ClientContext("\xE2\x80\xA8\xE2\x80\xA9\xF0\x9F\x98\x80")},
      {"long event", req().EventObject(std::string(200000, 'e') + "\"" + std::string(100, '\\'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line;
    encodeRequest(c.request, line);
    EXPECT_EQ(std::string::npos, line.find(' ')) << "not compact";
    InvokeRequest got;
    const Error err = decodeRequest(withoutLineFeed(line), got);
    ASSERT_TRUE(err.ok()) << err.message();
    expectSameRequest(c.request, got);
  }
}

TEST(RoundTripTest, EncodeRequestWritesEveryKeyInOrder) {
  std::string line;
  encodeRequest({"r", "a", "s", "t", "f", -5, "c", "e"}, line);
  EXPECT_EQ(
      "{\"RequestID\":\"r\",\"AccessKeyID\":\"a\",\"AccessKeySecret\":\"s\",\"SecurityToken\":\"t\","
      "\"FunctionJev\":\"f\",\"FunctionTimeout\":-5,\"ClientContext\":\"c\",\"EventObject\":\"e\"}\n",
      line);
}

TEST(RoundTripTest, EncodeRequestSendsInvalidUtf8AsReplacement) {
  std::string line;
  encodeRequest(req().EventObject("a\xFF"), line);
  InvokeRequest got;
  ASSERT_TRUE(decodeRequest(withoutLineFeed(line), got).ok());
  EXPECT_EQ("a\xEF\xBF\xBD", got.EventObject);
}

TEST(RoundTripTest, EncodeResponseThenDecodeResponse) {
  const InvokeResponse cases[] = {
      {"r", true, "result text", ""},
      {"r", false, "", "error text"},
      {"", false, "", ""},
      {"\xF0\x9F\x98\x80<&>", true, std::string(70000, 'x') + "\n\"", "\x7f"},
  };
  for (const InvokeResponse& response : cases) {
    SCOPED_TRACE(response.RequestID);
    std::string line;
    encodeResponse(response, line);
    InvokeResponse got;
    const Error err = decodeResponse(withoutLineFeed(line), got);
    ASSERT_TRUE(err.ok()) << err.message();
    expectSameResponse(response, got);
  }
}

}  // namespace
}  // namespace ozo::internal
