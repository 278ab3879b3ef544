// Prints the process name the capture code reads for a pid (run as another
// user by the tests, where the executable link cannot be followed).
#include <cstdio>
#include <cstdlib>

#include "platform/screen.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto name = tessaryn::platform::process_name(static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10)));
  std::printf("%s\n", name ? name->c_str() : "<none>");
  return 0;
}
