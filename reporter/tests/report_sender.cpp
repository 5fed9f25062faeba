// A program that reports: THREADS threads each send COUNT level-5 messages
// of about SIZE bytes, "p<pid> t<thread> m<seq> " and a checkable body, then
// one level-6 report. Prints "delivered D dropped X" at the end. A fourth
// argument makes it sleep that many seconds first (a long-lived process of
// the target's own architecture for the tests). With REPORT_SENDER_TITLE
// set, it rewrites its command line to that title before the level-6
// report, as servers do ("nginx: worker process").
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "host/proc_reporter.h"
#include "tools/ternix/tests/retitle.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: report_sender THREADS COUNT SIZE\n");
    return 2;
  }
  const int threads = atoi(argv[1]), count = atoi(argv[2]);
  const size_t size = size_t(atol(argv[3]));
  if (argc > 4) sleep(unsigned(atoi(argv[4])));
  if (!ProcReporter::instance) ProcReporter::instance = new ProcReporter;
  ProcReporter* reporter = ProcReporter::instance;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([=] {
      for (int m = 0; m < count; ++m) {
        std::string text = "p" + std::to_string(getpid()) + " t" + std::to_string(t) + " m" + std::to_string(m) + " ";
        while (text.size() < size) text += char('a' + text.size() % 26);
        reporter->report(5, 0, nullptr, "%s", text.c_str());
      }
    });
  }
  for (auto& worker : workers) worker.join();
  if (const char* title = getenv("REPORT_SENDER_TITLE")) ternix_test::retitle(argc, argv, title);
  char name[] = "@data/localsocket/quorvendal_native_socket";
  reporter->specifyName(name);
  reporter->report(6, 0, nullptr, "%s", "final report\n");
  printf("delivered %lu dropped %lu\n", ProcReporter::delivered(5) + ProcReporter::delivered(6),
         reporter->dropped());
  return 0;
}
