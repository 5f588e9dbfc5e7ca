// What the HTTP server hands its application and gets back: one parsed
// request (head and de-chunked body) and one answer. Plain values, owned by
// whoever holds them.
#ifndef OZO_TOOLS_OZO_INVOKE_HTTP_MESSAGE_H_
#define OZO_TOOLS_OZO_INVOKE_HTTP_MESSAGE_H_

#include <any>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ozo::http {

// One header (or trailer) field: the name as received, the value without
// the whitespace around it.
struct Field {
  std::string name;
  std::string value;
};

// ASCII case-insensitive equality, as field names and codings compare.
bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept;

struct Request {
  std::string method;   // a token, as received (methods are case-sensitive)
  std::string target;   // the request-target as received
  std::string path;     // origin-form: the target before '?'; absolute-form: its path ("/" if none); "*"
  std::string query;    // the part after the first '?', undecoded; empty without one
  int minorVersion = 1; // HTTP/1.<minorVersion>
  std::vector<Field> fields;  // every header field, in the order received, repeats kept
  std::string body;           // de-chunked; trailer fields are not kept
  std::string client;         // the peer's address, "127.0.0.1:50000" or "[::1]:50000"

  // The first field named `name` (case-insensitively), or null. Valid
  // while the request is and its fields are not changed.
  const std::string* field(std::string_view name) const noexcept;
  // Every field named `name`, in order; views into the request.
  std::vector<std::string_view> fieldValues(std::string_view name) const;
};

struct Response {
  int status = 200;
  // Sent as given, in order. The server adds Date, Content-Length and,
  // when the connection ends after this response, "Connection: close";
  // the application adds neither of the last two.
  std::vector<Field> fields;
  std::string body;
  bool close = false;  // end the connection once this response is out
  // The application's own record of how the answer came about, handed back
  // with it once it is written (Application::completed); never sent.
  std::any note;
};

// "OK", "Bad Request", ... for the statuses this server uses; "Unknown"
// for others.
std::string_view reasonPhrase(int status) noexcept;

}  // namespace ozo::http

#endif  // OZO_TOOLS_OZO_INVOKE_HTTP_MESSAGE_H_
