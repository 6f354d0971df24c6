#include <cstdio>
#include <string_view>

#include "base/version.hpp"

int main(int argc, char** argv) {
  const std::string_view cmd = argc > 1 ? argv[1] : "";
  if (cmd == "version" || cmd == "--version") {
    std::printf("kelb-tak %s\n", kelb::kVersion);
    return 0;
  }
  std::printf("usage: kelb-tak [COMMAND] [OPTIONS]\n\nCommands:\n  version   print the version\n");
  return cmd.empty() || cmd == "--help" || cmd == "help" ? 0 : 2;
}
