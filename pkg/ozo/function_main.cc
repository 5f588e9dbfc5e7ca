// The entry of a function executable that brings none of its own: serve
// invocations; how the loop ended is the host's business, so exit 0.
#include "ozo/main.h"

int main() {
  (void)ozo::Main();
  return 0;
}
