/*
 * Tests how a program's name is matched against the configured list, as a table of cases where
 * each row gives the list, whether patterns count, the name and the expected answer. A second,
 * one-line test pins the stub's return value.
 */
#include <gtest/gtest.h>

#include "fennick/fennick.h"

namespace {

TEST(ProgramMatch, ListAndWildcards) {
  struct Case {
    const char* list;
    bool wildcard;
    const char* name;
    bool matches;
  };
  // Entries are compared whole, spaces included, so " app" does not match "app". A trailing star
  // counts only with the flag set.
  const Case cases[] = {
      {"one,two", false, "two", true},
      {"one,two", false, "three", false},
      {"", false, "app", false},
      {"", false, "", true},  // an unset list is one empty entry
      {"com.android.*", false, "com.android.phone", false},
      {"com.android.*", true, "com.android.phone", true},
      {"com.android.*", true, "com.android.", true},
      {"com.veltro.*", true, "com.android.phone", false},
      {"com.ubro.*", true, "com.ubro.x", true},
      {"com.other.*", true, "com.other.x", false},  // not one of the three patterns
      {"*", true, "anything", false},
      {"*", true, "*", true},
      {" app", false, "app", false},
      {"app ", false, "app", false},
      {"x,,app", false, "app", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(fennick_program_matches(c.list, c.wildcard, c.name), c.matches)
        << "list \"" << c.list << "\" wildcard " << c.wildcard << " name \"" << c.name << "\"";
}

TEST(Stubs, SecondStubDoesNothing) { EXPECT_EQ(fennick_stub2(), 0); }

}  // namespace
