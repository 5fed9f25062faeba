// Runs a program under the host with the probe plug-in and reads back what
// the plug-in saw, one Event per marker-size allocation (probe_plugin.cpp).
#ifndef TERNIX_UNWIND_TESTS_PROBE_EVENTS_H
#define TERNIX_UNWIND_TESTS_PROBE_EVENTS_H

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

struct ProbeEvent {
  std::string key, function, module;
  std::vector<std::string> functions;  // callstack_unwind's frames, innermost first
  int record_depth = 0;                // frames in stacktrack_unwind's record
  std::string record_line;             // the record's frame 0, symbolised
};

// `env` goes before the program on the command line ("NAME=value ...").
inline std::vector<ProbeEvent> run_probe(const std::string& app, const std::string& env = "") {
  char dir[] = "/tmp/unwind-probe-XXXXXX";
  EXPECT_NE(mkdtemp(dir), nullptr);
  const std::string out = std::string(dir) + "/events";
  const std::string cmd = std::string("env LD_PRELOAD='") + HOST_LIBRARY + ":" + PROBE_PLUGIN +
                          "' UNWIND_PROBE_OUT='" + out + "' " + env + " " + app;
  EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
  std::vector<ProbeEvent> events;
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    const size_t space = line.find(' ');
    size_t from = space + 1;
    for (int i = 0; i < 4 && space != std::string::npos; ++i) {
      const size_t bar = line.find('|', from);
      if (bar == std::string::npos) break;
      fields.push_back(line.substr(from, bar - from));
      from = bar + 1;
    }
    if (fields.size() != 4) {
      ADD_FAILURE() << "bad line: " << line;
      continue;
    }
    ProbeEvent e;
    e.key = line.substr(0, space);
    e.function = fields[0];
    e.module = fields[1];
    std::istringstream names(fields[2]);
    for (std::string name; std::getline(names, name, ';');) e.functions.push_back(name);
    e.record_depth = atoi(fields[3].c_str());
    e.record_line = line.substr(from);
    events.push_back(e);
  }
  unlink(out.c_str());
  rmdir(dir);
  return events;
}

#endif  // TERNIX_UNWIND_TESTS_PROBE_EVENTS_H
