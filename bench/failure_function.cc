// The function the failure benchmark runs: one handler per way to fail,
// in a unit that includes and instantiates enough of the standard library
// for its debug information to be as large as an author's often is.
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <ozo/ozo.h>

namespace {

volatile int gSink = 0;

[[gnu::noinline]] void failureBenchFrame1() {
  gSink = gSink + 1;
  throw std::runtime_error("the event is not valid");
}
[[gnu::noinline]] void failureBenchFrame2() {
  failureBenchFrame1();
  gSink = gSink + 1;
}
[[gnu::noinline]] void failureBenchFrame3() {
  failureBenchFrame2();
  gSink = gSink + 1;
}
[[gnu::noinline]] void failureBenchFrame4() {
  failureBenchFrame3();
  gSink = gSink + 1;
}
[[gnu::noinline]] void failureBenchFrame5() {
  failureBenchFrame4();
  gSink = gSink + 1;
}

// Never run by the benchmark: it makes the unit's debug information large.
[[gnu::noinline]] std::string summarise(std::istream& input) {
  std::map<std::string, std::vector<int>> byKey;
  std::unordered_map<std::string, double> totals;
  const std::regex pair("([a-z]+)=([0-9]+)");
  std::string line;
  while (std::getline(input, line)) {
    for (std::sregex_iterator it(line.begin(), line.end(), pair), end; it != end; ++it) {
      byKey[(*it)[1]].push_back(std::stoi((*it)[2]));
      totals[(*it)[1]] += std::stod((*it)[2]);
    }
  }
  std::ostringstream out;
  for (const auto& [key, values] : byKey) out << key << ':' << values.size() << '/' << totals[key] << '\n';
  return out.str();
}

}  // namespace

OZO_REGISTER_HANDLER("returns_error", [](std::istream&, std::ostream&, const ozo::InvokeContext&) -> ozo::Error {
  return ozo::Error("the event is not valid");
});

OZO_REGISTER_HANDLER("throws_5_deep", [](std::istream&, std::ostream&, const ozo::InvokeContext&) -> ozo::Error {
  failureBenchFrame5();
  return {};
});

OZO_REGISTER_HANDLER("summarises", [](std::istream& input, std::ostream& output,
                                      const ozo::InvokeContext&) -> ozo::Error {
  output << summarise(input);
  return {};
});

int main() {
  (void)ozo::Main();
  return 0;
}
