#include <iterator>
#include <string>

#include <ozo/ozo.h>

namespace {

// A plain function: the event is a name, the result a greeting.
ozo::Error Greet(std::istream& input, std::ostream& output, const ozo::InvokeContext& context) {
  const std::string name(std::istreambuf_iterator<char>(input), {});
  if (name.empty()) return ozo::Error("greet: the event must be a name");
  ozo::Log("greeting for request " + std::string(context.GetRequestID()));
  output << "Hello, " << name << "!";
  return {};
}

const ozo::HandlerRegistration kGreet("greet", &Greet);

}  // namespace

// Defined and registered in one go, as "whoami"; stack dumps call its
// frames handler "whoami".
OZO_HANDLER(whoami)(std::istream&, std::ostream& output, const ozo::InvokeContext& context) {
  const ozo::Credential* credential = context.GetCredential();
  if (credential == nullptr || credential->AccessKeyId.empty()) {
    return ozo::Error("whoami: the request carries no credential");
  }
  output << credential->AccessKeyId << " calls " << context.GetFunctionName();
  return {};
}
