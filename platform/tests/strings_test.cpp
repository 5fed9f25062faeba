// android::base::Split and StartsWith.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/android_base.h"

namespace {

// Pins down how a property value such as a program list is taken apart and matched, using one
// table per function. Split gives one piece more than there are delimiters and keeps empty ones,
// so "a,,b," yields four.
TEST(StringsTest, SplitTable) {
  using Pieces = std::vector<std::string>;
  const struct {
    const char* text;
    const char* delimiters;
    Pieces expected;
  } cases[] = {
      {"app,other", ",", {"app", "other"}},
      {"", ",", {""}},  // an unset property: one empty entry
      {",", ",", {"", ""}},
      {"a,,b,", ",", {"a", "", "b", ""}},
      {" a , b", ",", {" a ", " b"}},  // no trimming
      {"a b,c", ", ", {"a", "b", "c"}},  // any delimiter character
      {"abc", "", {"abc"}},
      {"abc", ",", {"abc"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(android::base::Split(c.text, c.delimiters), c.expected) << '"' << c.text << '"';
  }
}

// An empty prefix matches any text, even an empty one; case counts, and a text shorter than the
// prefix does not match.
TEST(StringsTest, StartsWithTable) {
  const struct {
    const char* s;
    const char* prefix;
    bool expected;
  } cases[] = {
      {"com.example.app", "com.example.", true},
      {"com.example.app", "", true},
      {"", "", true},
      {"com", "com.example", false},
      {"Com.example", "com", false},
      {"app", "app", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(android::base::StartsWith(c.s, c.prefix), c.expected) << c.s << " / " << c.prefix;
  }
}

}  // namespace
