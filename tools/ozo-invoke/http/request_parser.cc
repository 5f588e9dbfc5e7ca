#include "tools/ozo-invoke/http/request_parser.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace ozo::http {
namespace {

// The byte classes of RFC 9110 section 5.6.2 (token) and 5.5 (field values).
bool isTokenChar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool isToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

bool isWhitespace(char c) { return c == ' ' || c == '\t'; }

std::string_view trimWhitespace(std::string_view text) {
  while (!text.empty() && isWhitespace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isWhitespace(text.back())) text.remove_suffix(1);
  return text;
}

// What is wrong with a field value's bytes (already trimmed), or null.
const char* fieldValueProblem(std::string_view value) {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == 0) return "a NUL byte in a field value";
    if (c == '\r') return "a CR in a field value";
    if ((c < 0x20 && c != '\t') || c == 0x7F) return "a control character in a field value";
  }
  return nullptr;
}

// A request-target's bytes: visible ASCII, no '#' (RFC 9112 section 3.2).
bool isTargetText(std::string_view target) {
  return std::all_of(target.begin(), target.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c > 0x20 && c < 0x7F && c != '#';
  });
}

// uri-host [":" port] in the characters RFC 3986 allows there.
bool isHostText(std::string_view host) {
  return std::all_of(host.begin(), host.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("-._~!$&'()*+,;=:[]%").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// Splits a list field value (RFC 9110 section 5.6.1) into its elements,
// trimmed; empty elements are skipped.
template <typename Each>
void forEachElement(std::string_view value, Each&& each) {
  while (true) {
    const std::size_t comma = value.find(',');
    const std::string_view element = trimWhitespace(value.substr(0, comma));
    if (!element.empty()) each(element);
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A chunk's extensions after its size (RFC 9112 section 7.1.1):
// *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] ).
bool isChunkExtensions(std::string_view text) {
  std::size_t at = 0;
  auto skipWhitespace = [&] {
    while (at < text.size() && isWhitespace(text[at])) ++at;
  };
  auto token = [&] {
    const std::size_t from = at;
    while (at < text.size() && isTokenChar(static_cast<unsigned char>(text[at]))) ++at;
    return at > from;
  };
  auto quotedString = [&] {
    for (++at; at < text.size(); ++at) {
      const auto c = static_cast<unsigned char>(text[at]);
      if (c == '"') {
        ++at;
        return true;
      }
      if (c == '\\') {
        if (++at == text.size()) return false;
        const auto escaped = static_cast<unsigned char>(text[at]);
        if ((escaped < 0x20 && escaped != '\t') || escaped == 0x7F) return false;
      } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
        return false;
      }
    }
    return false;
  };
  while (at < text.size()) {
    skipWhitespace();
    if (at == text.size() || text[at] != ';') return false;
    ++at;
    skipWhitespace();
    if (!token()) return false;
    const std::size_t afterName = at;
    skipWhitespace();
    if (at < text.size() && text[at] == '=') {
      ++at;
      skipWhitespace();
      if (at < text.size() && text[at] == '"') {
        if (!quotedString()) return false;
      } else if (!token()) {
        return false;
      }
    } else {
      at = afterName;  // whitespace belongs to the next ";"
    }
  }
  return true;
}

}  // namespace

std::size_t RequestParser::feed(std::string_view input) {
  std::size_t used = 0;
  while (used < input.size() && state_ != State::kComplete && state_ != State::kFailed) {
    started_ = true;
    const std::string_view rest = input.substr(used);
    used += (step_ == Step::kData || step_ == Step::kChunkData) ? feedData(rest) : feedLine(rest);
  }
  return used;
}

void RequestParser::reset() {
  state_ = State::kHead;
  step_ = Step::kRequestLine;
  request_ = Request();
  failure_ = Failure();
  line_.clear();
  headBytes_ = 0;
  remaining_ = 0;
  chunked_ = false;
  started_ = false;
  expectsContinue_ = false;
  close_ = false;
}

std::size_t RequestParser::lineLimit() const noexcept {
  switch (step_) {
    case Step::kRequestLine:
      return limits_.requestLine;
    case Step::kChunkSize:
      return limits_.chunkLine;
    case Step::kChunkEnd:
      return 1;  // the CR of the CRLF after a chunk's data
    default:
      return limits_.head > headBytes_ ? limits_.head - headBytes_ : 0;
  }
}

// Lines end in CRLF; a bare LF is refused rather than taken as an end of
// line, as some readers do and others do not.
std::size_t RequestParser::feedLine(std::string_view input) {
  const std::size_t end = input.find('\n');
  const std::size_t piece = end == std::string_view::npos ? input.size() : end;
  if (line_.size() + piece > lineLimit()) {
    switch (step_) {
      case Step::kRequestLine:
        fail(414, "the request line is longer than " + std::to_string(limits_.requestLine) + " bytes");
        break;
      case Step::kChunkSize:
        fail(400, "a chunk-size line is longer than " + std::to_string(limits_.chunkLine) + " bytes");
        break;
      case Step::kChunkEnd:
        fail(400, "a chunk's data is not followed by CRLF");
        break;
      default:
        fail(431, "the header fields are longer than " + std::to_string(limits_.head) + " bytes");
        break;
    }
    return input.size();
  }
  if (end == std::string_view::npos) {
    line_.append(input);
    return input.size();
  }
  std::string_view line = input.substr(0, end);
  if (!line_.empty()) {
    line_.append(line);
    line = line_;
  }
  if (!line.ends_with('\r')) {
    fail(400, "a line ends in a bare LF, not CRLF");
    return end + 1;
  }
  line.remove_suffix(1);
  takeLine(line);
  line_.clear();
  return end + 1;
}

std::size_t RequestParser::feedData(std::string_view input) {
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, input.size()));
  request_.body.append(input.substr(0, n));
  remaining_ -= n;
  if (remaining_ == 0) {
    if (chunked_) {
      step_ = Step::kChunkEnd;
    } else {
      step_ = Step::kDone;
      state_ = State::kComplete;
    }
  }
  return n;
}

void RequestParser::takeLine(std::string_view line) {
  switch (step_) {
    case Step::kRequestLine:
      // Empty lines before a request line are ignored (RFC 9112 section
      // 2.2), within the head's budget.
      if (line.empty()) {
        headBytes_ += 2;
        if (headBytes_ > limits_.head) fail(431, "too many empty lines before the request line");
        return;
      }
      parseRequestLine(line);
      return;
    case Step::kFields:
      if (line.empty()) {
        endHead();
        return;
      }
      parseFieldLine(line);
      return;
    case Step::kChunkSize:
      parseChunkSize(line);
      return;
    case Step::kChunkEnd:
      if (!line.empty()) {
        fail(400, "a chunk's data is not followed by CRLF");
        return;
      }
      step_ = Step::kChunkSize;
      return;
    case Step::kTrailers:
      if (line.empty()) {
        step_ = Step::kDone;
        state_ = State::kComplete;
        return;
      }
      parseTrailerLine(line);
      return;
    case Step::kData:
    case Step::kChunkData:
    case Step::kDone:
      return;
  }
}

void RequestParser::parseRequestLine(std::string_view line) {
  headBytes_ += line.size() + 2;
  const std::size_t methodEnd = line.find(' ');
  if (methodEnd == std::string_view::npos) return fail(400, "the request line is not METHOD TARGET VERSION");
  const std::string_view method = line.substr(0, methodEnd);
  const std::string_view rest = line.substr(methodEnd + 1);
  const std::size_t targetEnd = rest.find(' ');
  if (targetEnd == std::string_view::npos) return fail(400, "the request line is not METHOD TARGET VERSION");
  const std::string_view target = rest.substr(0, targetEnd);
  const std::string_view version = rest.substr(targetEnd + 1);
  if (!isToken(method)) return fail(400, "the method is not a token");
  if (version.size() != 8 || !version.starts_with("HTTP/") || version[5] < '0' || version[5] > '9' ||
      version[6] != '.' || version[7] < '0' || version[7] > '9') {
    return fail(400, "the request line does not end in HTTP/1.1");
  }
  if (version[5] != '1') return fail(505, "only HTTP/1.x is served");
  request_.method = method;
  request_.minorVersion = version[7] - '0';
  if (!parseTarget(target)) return;
  request_.target = target;
  step_ = Step::kFields;
}

// RFC 9112 section 3.2: origin-form for every method, absolute-form
// (which a server must accept), authority-form only for CONNECT and
// asterisk-form only for OPTIONS.
bool RequestParser::parseTarget(std::string_view target) {
  if (target.empty() || !isTargetText(target)) {
    fail(400, "the request target is empty or holds bytes a URI cannot");
    return false;
  }
  std::string_view pathAndQuery;
  if (target.front() == '/') {
    pathAndQuery = target;
  } else if (target == "*") {
    if (request_.method != "OPTIONS") {
      fail(400, "the target \"*\" is for OPTIONS only");
      return false;
    }
    request_.path.assign(1, '*');
    return true;
  } else if (const std::size_t scheme = target.find("://"); scheme != std::string_view::npos &&
                                                             (equalsIgnoringCase(target.substr(0, scheme), "http") ||
                                                              equalsIgnoringCase(target.substr(0, scheme), "https"))) {
    const std::string_view afterScheme = target.substr(scheme + 3);
    const std::size_t authorityEnd = afterScheme.find_first_of("/?");
    if (authorityEnd == 0 || afterScheme.empty()) {
      fail(400, "an absolute target without a host");
      return false;
    }
    pathAndQuery = authorityEnd == std::string_view::npos ? std::string_view() : afterScheme.substr(authorityEnd);
  } else if (request_.method == "CONNECT") {
    return true;  // authority-form: no path
  } else {
    fail(400, "the request target is not a path (authority-form is for CONNECT only)");
    return false;
  }
  const std::size_t question = pathAndQuery.find('?');
  request_.path = pathAndQuery.substr(0, question);
  if (request_.path.empty()) request_.path.assign(1, '/');
  if (question != std::string_view::npos) request_.query = pathAndQuery.substr(question + 1);
  return true;
}

void RequestParser::parseFieldLine(std::string_view line) {
  headBytes_ += line.size() + 2;
  if (isWhitespace(line.front())) {
    // obs-fold (RFC 9112 section 5.2), or whitespace after the request
    // line (section 2.2): both refused.
    return fail(400, request_.fields.empty() ? "whitespace before the first header field"
                                             : "a header field folded onto a continuation line (obs-fold)");
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return fail(400, "a header line without a colon");
  const std::string_view name = line.substr(0, colon);
  if (!name.empty() && isWhitespace(name.back())) return fail(400, "whitespace between a field name and its colon");
  if (!isToken(name)) return fail(400, "a field name that is not a token");
  const std::string_view value = trimWhitespace(line.substr(colon + 1));
  if (const char* problem = fieldValueProblem(value)) return fail(400, problem);
  request_.fields.push_back(Field{std::string(name), std::string(value)});
}

void RequestParser::parseTrailerLine(std::string_view line) {
  headBytes_ += line.size() + 2;
  const std::size_t colon = line.find(':');
  if (isWhitespace(line.front()) || colon == std::string_view::npos || !isToken(line.substr(0, colon)) ||
      fieldValueProblem(trimWhitespace(line.substr(colon + 1))) != nullptr) {
    fail(400, "a malformed trailer field");
  }
}

void RequestParser::endHead() {
  if (request_.minorVersion >= 1) {
    const std::vector<std::string_view> hosts = request_.fieldValues("Host");
    if (hosts.size() != 1) return fail(400, hosts.empty() ? "no Host header field" : "more than one Host header field");
    if (!isHostText(hosts.front())) return fail(400, "the Host header field is not a host and port");
  }
  if (!decideFraming()) return;
  const bool hasBody = chunked_ || remaining_ > 0;
  if (const std::string* expect = request_.field("Expect")) {
    if (!equalsIgnoringCase(*expect, "100-continue")) return fail(417, "the only expectation met is 100-continue");
    expectsContinue_ = hasBody && request_.minorVersion >= 1;
  }
  bool keepAlive = false;
  for (const std::string_view value : request_.fieldValues("Connection")) {
    forEachElement(value, [&](std::string_view option) {
      if (equalsIgnoringCase(option, "close")) close_ = true;
      if (equalsIgnoringCase(option, "keep-alive")) keepAlive = true;
    });
  }
  if (request_.minorVersion == 0 && !keepAlive) close_ = true;
  headBytes_ = 0;  // the trailers' budget, if any
  state_ = State::kBody;
  if (chunked_) {
    step_ = Step::kChunkSize;
  } else if (hasBody) {
    step_ = Step::kData;
  } else {
    step_ = Step::kDone;
    state_ = State::kComplete;
  }
}

// RFC 9112 section 6.3: the one framing every reader agrees on, or none.
bool RequestParser::decideFraming() {
  const std::vector<std::string_view> lengths = request_.fieldValues("Content-Length");
  const std::vector<std::string_view> codingFields = request_.fieldValues("Transfer-Encoding");
  if (!codingFields.empty()) {
    if (!lengths.empty()) {
      fail(400, "both Content-Length and Transfer-Encoding");
      return false;
    }
    if (request_.minorVersion == 0) {
      fail(400, "Transfer-Encoding in an HTTP/1.0 request");
      return false;
    }
    std::vector<std::string_view> codings;
    bool malformed = false;
    for (const std::string_view value : codingFields) {
      forEachElement(value, [&](std::string_view coding) {
        const std::string_view name = trimWhitespace(coding.substr(0, coding.find(';')));
        if (!isToken(name)) malformed = true;
        codings.push_back(coding.find(';') == std::string_view::npos ? name : coding);
      });
    }
    if (malformed || codings.empty()) {
      fail(400, "a malformed Transfer-Encoding");
      return false;
    }
    if (!equalsIgnoringCase(codings.back(), "chunked")) {
      fail(400, "the final transfer coding is not chunked");
      return false;
    }
    auto codingName = [](std::string_view coding) { return trimWhitespace(coding.substr(0, coding.find(';'))); };
    for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
      if (equalsIgnoringCase(codingName(codings[i]), "chunked")) {
        fail(400, "chunked given more than once");
        return false;
      }
    }
    if (codings.size() > 1) {
      fail(501, "the transfer coding " + std::string(codingName(codings.front())) + " is not supported; only chunked is");
      return false;
    }
    chunked_ = true;
    return true;
  }
  if (lengths.empty()) return true;
  if (lengths.size() > 1) {
    fail(400, "more than one Content-Length");
    return false;
  }
  const std::string_view digits = lengths.front();
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    fail(400, "a Content-Length that is not a number");
    return false;
  }
  std::uint64_t length = 0;
  for (const char c : digits) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (length > (std::numeric_limits<std::uint64_t>::max() - digit) / 10 || length * 10 + digit > limits_.body) {
      fail(413, "the body is longer than " + std::to_string(limits_.body) + " bytes");
      return false;
    }
    length = length * 10 + digit;
  }
  remaining_ = length;
  return true;
}

void RequestParser::parseChunkSize(std::string_view line) {
  std::size_t digits = 0;
  std::uint64_t size = 0;
  for (; digits < line.size() && hexValue(line[digits]) >= 0; ++digits) {
    size = size * 16 + static_cast<std::uint64_t>(hexValue(line[digits]));
    if (size > limits_.body - request_.body.size()) {
      return fail(413, "the body is longer than " + std::to_string(limits_.body) + " bytes");
    }
  }
  if (digits == 0) return fail(400, "a chunk without a hexadecimal size");
  if (!isChunkExtensions(line.substr(digits))) return fail(400, "a malformed chunk extension");
  if (size == 0) {
    step_ = Step::kTrailers;
    return;
  }
  remaining_ = size;
  step_ = Step::kChunkData;
}

void RequestParser::fail(int status, std::string reason) {
  state_ = State::kFailed;
  failure_ = Failure{status, std::move(reason)};
  line_.clear();
}

}  // namespace ozo::http
