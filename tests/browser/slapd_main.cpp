// The seeded slapd of tests/ldap/slapd.hpp for the browser tests: prints its
// port on the first line, serves until standard input closes, then stops.
#include <algorithm>
#include <iostream>
#include <string>

#include "ldap/slapd.hpp"

int main() {
  auto d = kelb::ldap::test::Slapd::Start({.tls = false});
  if (!d->ok()) {
    std::cerr << "slapd: " << d->why() << "\n";
    return 1;
  }
  std::cout << d->port() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
  }
  return 0;
}
