// The call-stack library inside a real program under the host: the stack
// key and callstack_unwind(7) on corvel's path both start at the
// application's caller of the heap function, for malloc and operator new.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "unwind/tests/test_util.h"

namespace {

struct Event {
  std::string key, function, module, record_line;
};

std::vector<Event> run_probe() {
  char dir[] = "/tmp/unwind-probe-XXXXXX";
  EXPECT_NE(mkdtemp(dir), nullptr);
  const std::string out = std::string(dir) + "/events";
  const std::string cmd = std::string("env LD_PRELOAD='") + HOST_LIBRARY + ":" + PROBE_PLUGIN +
                          "' UNWIND_PROBE_OUT='" + out + "' " + PROBE_APP;
  EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
  std::vector<Event> events;
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) {
    Event e;
    const size_t space = line.find(' ');
    const size_t bar1 = line.find('|', space);
    const size_t bar2 = line.find('|', bar1 + 1);
    if (space == std::string::npos || bar1 == std::string::npos || bar2 == std::string::npos) {
      ADD_FAILURE() << "bad line: " << line;
      continue;
    }
    e.key = line.substr(0, space);
    e.function = line.substr(space + 1, bar1 - space - 1);
    e.module = line.substr(bar1 + 1, bar2 - bar1 - 1);
    e.record_line = line.substr(bar2 + 1);
    events.push_back(e);
  }
  unlink(out.c_str());
  rmdir(dir);
  return events;
}

}  // namespace

TEST(UnwindUnderTheHost, KeysAndFramesStartAtTheApplicationsCaller) {
  const std::vector<Event> events = run_probe();
  ASSERT_EQ(events.size(), 6u);
  const char* sites[] = {"app_site_one()", "app_site_two()", "app_site_new()"};
  std::map<std::string, std::string> key_of_site;
  for (size_t i = 0; i < events.size(); ++i) {
    const Event& e = events[i];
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
