#include <string>
#include <vector>

#include "cmd/cmd.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return kelb::cmd::realMain(args);
}
