#include <ozo/ozo.h>

int main() {
  // How the loop ended is the host's business; this process exits 0.
  (void)ozo::Main();
  return 0;
}
