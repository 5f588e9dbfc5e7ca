#include "ozo/internal/invoke.h"

#include <istream>
#include <sstream>
#include <streambuf>

#include "ozo/internal/stack_dump.h"

namespace ozo::internal {
namespace {

// Reads the event in place: the input stream is a view of the request's
// decoded bytes, not another copy.
class EventBuffer final : public std::streambuf {
 public:
  explicit EventBuffer(std::string& bytes) {
    char* begin = bytes.data();
    setg(begin, begin, begin + bytes.size());
  }
};

[[gnu::noinline]] void failWithStackDump(InvokeResponse& response) noexcept {
  response.Success = false;
  response.FuncResult.clear();
  response.FuncError = stackDump(1);
}

}  // namespace

void runHandler(InvokeHandler* handler, std::string& event, const InvokeContext& context,
                InvokeResponse& response) noexcept {
  response.Success = true;
  response.FuncResult.clear();
  response.FuncError.clear();
  if (handler == nullptr) {
    failWithStackDump(response);
    return;
  }
  try {
    EventBuffer buffer(event);
    std::istream input(&buffer);
    std::ostringstream output;
    if (Error err = handler->Handle(input, output, context); !err.ok()) {
      response.Success = false;
      response.FuncError = err.message();
    } else {
      // Moves the output's string out: no copy into the response.
      response.FuncResult = std::move(output).str();
    }
  } catch (...) {
    failWithStackDump(response);
  }
}

}  // namespace ozo::internal
