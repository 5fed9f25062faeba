// A test fixture with a folder of its own: the tools run in an
// environment under it (no collector, database, property file or log of
// the user's), and it is removed after each test.
#ifndef TERNIX_TOOLS_TERNIX_TESTS_PRIVATE_DIR_TEST_H
#define TERNIX_TOOLS_TERNIX_TESTS_PRIVATE_DIR_TEST_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/ternix/tests/process_util.h"

namespace ternix_test {

class PrivateDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir();
    env_ = private_environment(dir_);
  }
  void TearDown() override { remove_tree(dir_); }

  std::string dir_;
  std::vector<std::string> env_;
};

}  // namespace ternix_test

#endif  // TERNIX_TOOLS_TERNIX_TESTS_PRIVATE_DIR_TEST_H
