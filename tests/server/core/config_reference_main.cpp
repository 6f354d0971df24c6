// Prints docs/configuration.md: build/config-reference > docs/configuration.md
#include <cstdio>

#include "server/frame/config_reference.hpp"

// The document goes to stdout and problems go to stderr, so a redirected file stays clean; the
// exit code is 1 if there were any.
int main() {
  const std::string text = kelb::server::RenderConfigReference();
  std::fwrite(text.data(), 1, text.size(), stdout);
  int bad = 0;
  for (const std::string& p : kelb::server::ConfigReferenceProblems()) {
    std::fprintf(stderr, "config-reference: %s\n", p.c_str());
    bad = 1;
  }
  return bad;
}
