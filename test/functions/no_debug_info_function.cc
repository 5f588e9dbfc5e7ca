// A function whose own code is built without debug information, linked
// with a runtime that has it: the dump names its frames from the symbol
// table and their module, never with a file and line of another unit's.
// Its code comes first in the executable, below every range the debug
// information describes, and shares inline functions of std::string with
// the runtime, whose copies the linker discards, leaving their ranges at
// address 0.
#include <ozo/ozo.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace {

class Throws final : public ozo::InvokeHandler {
 public:
  ozo::Error Handle(std::istream&, std::ostream&, const ozo::InvokeContext& context) override {
    throw std::runtime_error("thrown for " + std::string(context.GetRequestID()));
  }
};

const ozo::HandlerRegistration kThrows("throws", std::make_unique<Throws>());

}  // namespace
