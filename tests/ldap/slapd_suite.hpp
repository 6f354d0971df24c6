// A test suite sharing one slapd among its tests; skipped with the reason
// when slapd cannot run here.
#pragma once

#include <gtest/gtest.h>

#include "ldap/slapd.hpp"

namespace kelb::ldap::test {

class SlapdSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { slapd_ = Slapd::Start({}).release(); }
  static void TearDownTestSuite() {
    delete slapd_;
    slapd_ = nullptr;
  }
  void SetUp() override {
    if (!slapd_->ok()) GTEST_FAIL() << slapd_->why();
  }
  static inline Slapd* slapd_ = nullptr;
};

}  // namespace kelb::ldap::test
