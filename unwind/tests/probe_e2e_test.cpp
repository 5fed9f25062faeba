// The call-stack library inside a real program under the host: the stack
// key and callstack_unwind(7) on corvel's path both start at the
// application's caller of the heap function, for malloc and operator new.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "unwind/tests/probe_events.h"

TEST(UnwindUnderTheHost, KeysAndFramesStartAtTheApplicationsCaller) {
  const std::vector<ProbeEvent> events = run_probe(PROBE_APP);
  ASSERT_EQ(events.size(), 6u);
  const char* sites[] = {"app_site_one()", "app_site_two()", "app_site_new()"};
  std::map<std::string, std::string> key_of_site;
  for (size_t i = 0; i < events.size(); ++i) {
    const ProbeEvent& e = events[i];
    const std::string site = sites[i % 3];
    SCOPED_TRACE(site);
    EXPECT_EQ(e.function, site);
    EXPECT_EQ(e.module, "unwind_probe_app");
    EXPECT_NE(e.record_line.find(" (" + site + "+0x"), std::string::npos) << e.record_line;
    if (i < 3) {
      key_of_site[site] = e.key;
    } else {
      EXPECT_EQ(e.key, key_of_site[site]) << "same call site, same key";
    }
  }
  EXPECT_NE(key_of_site[sites[0]], key_of_site[sites[1]]);
  EXPECT_NE(key_of_site[sites[1]], key_of_site[sites[2]]);
  EXPECT_NE(key_of_site[sites[0]], key_of_site[sites[2]]);
}
