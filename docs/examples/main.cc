#include <ozo/ozo.h>

int main() {
  // How the loop ended is the host's business: exit 0 either way.
  (void)ozo::Main();
  return 0;
}
