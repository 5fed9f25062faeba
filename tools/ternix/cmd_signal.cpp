// ternix report | restart | stats PID: signals a tracked process and shows
// what its collector receives from it.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "reporter/destination.h"
#include "reporter/pinned_channel.h"
#include "tools/ternix/cli.h"
#include "tools/ternix/cmd_profiles.h"
#include "tools/ternix/collector.h"
#include "tools/ternix/paths.h"
#include "tools/ternix/printer.h"
#include "tools/ternix/procfs.h"
#include "tools/ternix/request_route.h"
#include "tools/ternix/store.h"

namespace ternix {
namespace {

struct Request {
  const char* command;
  int signal;
  const char* library;
  const char* plugin;
  const char* what;
  const char* thread_comes;  // when the plug-in's own thread comes up
  const char* handler_does;  // what the plug-in's handler does with a request on a program thread
};

constexpr char kCorvelThreadComes[] =
    "corvel starts it once the process has used one second of processor time, at once under 'ternix run --corvel'";
constexpr char kCorvelHandlerDoes[] = "keeps the request until then";
constexpr Request kRequests[] = {
    {"report", 51, "libcorvel.so", "corvel", "asks corvel for a heap report", kCorvelThreadComes, kCorvelHandlerDoes},
    {"restart", 50, "libcorvel.so", "corvel", "restarts corvel's tracking", kCorvelThreadComes, kCorvelHandlerDoes},
    {"stats", 56, "libfennick.so", "fennick", "asks fennick for its statistics",
     "fennick starts it with tracking, and in a forked child at its first heap call", "answers it"},
};

constexpr size_t kTopStacks = 10;

void print_help(const Request& request) {
  printf("Usage: ternix %s [--db PATH] [--timeout SECONDS] PID\n"
         "\n"
         "Sends signal %d to process PID (it %s),\n"
         "then shows what the collector receives from PID in the following seconds,\n"
         "as read from the database the collector writes (default timeout 10 s).\n"
         "The signal goes to the plug-in's own thread (\"%s\"), so that no thread of\n"
         "the program sees it; while the process has no such thread, to the process\n"
         "when a thread there runs the plug-in's handler, else it waits up to the\n"
         "timeout for the thread. Refuses a process without %s loaded (the\n"
         "signal would end it) and one where only the program's own threads could take\n"
         "the signal (every thread blocks it).\n"
         "\n"
         "  --db PATH          the collector's database (default as for collect)\n"
         "  --timeout SECONDS  how long to wait for the answer\n",
         request.command, request.signal, request.what, own_thread_for(request.signal), request.library);
}

uint64_t now_ms() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return uint64_t(now.tv_sec) * 1000 + uint64_t(now.tv_nsec) / 1000000;
}

// The socket the process sends to: the one it published when tracking
// started, else a guess from its runtime directory settings.
std::string destination_of(int pid, const std::string& maps) {
  char published[kMaxSocketPath + 1];
  if (channel_record_in_maps(maps.c_str(), published, sizeof published)) return published;
  std::string ternix_dir, xdg_dir;
  bool has_ternix = environment_value(pid, "TERNIX_RUNTIME_DIR", &ternix_dir);
  bool has_xdg = environment_value(pid, "XDG_RUNTIME_DIR", &xdg_dir);
  char dir[kMaxSocketPath + 1];
  char path[kMaxSocketPath + 1];
  if (!runtime_dir_for(has_ternix ? ternix_dir.c_str() : nullptr, has_xdg ? xdg_dir.c_str() : nullptr,
                       getuid(), dir, sizeof dir) ||
      !socket_path_in(dir, kDefaultDestination, path, sizeof path)) {
    return "";
  }
  return path;
}

// Waits, up to `timeout_s`, while the request has no route but to threads
// of the program; says so once. The route found last.
RequestRoute wait_for_own_thread(int pid, const Request& request, RequestRoute route, double timeout_s) {
  const char* own = own_thread_for(request.signal);
  if (route.kind == RequestRoute::kProcess) {
    printf("Process %d has no thread \"%s\" yet (%s); signal %d goes to the process, where %s's handler "
           "on a thread of the program %s. Waiting up to %g s for the answer.\n",
           pid, own, request.thread_comes, request.signal, request.plugin, request.handler_does, timeout_s);
    fflush(stdout);
    return route;
  }
  printf("Process %d has no thread \"%s\" yet (%s), and signal %d sent to the process could only reach its "
         "program's own threads; waiting up to %g s for the thread.\n",
         pid, own, request.thread_comes, request.signal, timeout_s);
  fflush(stdout);
  const uint64_t until = now_ms() + uint64_t(timeout_s * 1000);
  while (route.kind == RequestRoute::kNowhere && now_ms() < until && kill(pid, 0) == 0) {
    usleep(50 * 1000);
    route = route_request(pid, request.signal);
  }
  return route;
}

// Why a request with no route is not sent.
std::string why_not_sent(const std::string& pid_text, const Request& request, SignalReach reach) {
  const std::string head = "process " + pid_text + " has no thread \"" + own_thread_for(request.signal) + "\"";
  const std::string sig = std::to_string(request.signal);
  switch (reach) {
    case SignalReach::kBlocked:
      return head + " and every thread of it blocks signal " + sig +
             ": sent to the process, it could only be taken by the program's own threads (its sigwait or "
             "signalfd), so it is not sent";
    case SignalReach::kIgnored: return head + " and ignores signal " + sig + ", so it is not sent";
    case SignalReach::kFatal:
      return head + " and does not take signal " + sig + "; sending it would end the process";
    case SignalReach::kHandler:
    case SignalReach::kUnknown: break;
  }
  return head + ", and /proc does not tell where signal " + sig + " would go; it is not sent";
}

}  // namespace

int cmd_signal(int argc, char** argv) {
  const Request* request = nullptr;
  for (const Request& candidate : kRequests) {
    if (strcmp(argv[0], candidate.command) == 0) request = &candidate;
  }
  const char* self = request->command;
  std::string db_path, error, pid_text;
  double timeout_s = 10;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    int matched;
    if (arg == "--help" || arg == "-h") {
      print_help(*request);
      return kExitOk;
    } else if ((matched = option_value(argc, argv, &i, "--db", &value)) != 0) {
      if (matched < 0 || value.empty()) return usage_error(self, "--db needs a path");
      db_path = value;
    } else if ((matched = option_value(argc, argv, &i, "--timeout", &value)) != 0) {
      if (matched < 0 || !parse_seconds(value, &timeout_s)) {
        return usage_error(self, "--timeout needs a positive number of seconds" +
                                     (matched < 0 ? std::string() : ", not '" + value + "'"));
      }
    } else if (arg.size() > 1 && arg[0] == '-') {
      return usage_error(self, "unknown option '" + arg + "'");
    } else if (pid_text.empty()) {
      pid_text = arg;
    } else {
      return usage_error(self, "unexpected argument '" + arg + "'");
    }
  }
  long long pid_value;
  if (pid_text.empty()) return usage_error(self, "which process? give its PID");
  if (!parse_int(pid_text, 1, 0x7fffffff, &pid_value)) return usage_error(self, "'" + pid_text + "' is not a process id");
  const int pid = int(pid_value);

  if (kill(pid, 0) < 0) {
    if (errno == ESRCH) return fail(self, kExitFailure, "no process " + pid_text);
    return fail(self, kExitFailure, "cannot signal process " + pid_text + ": " + strerror(errno));
  }
  std::string maps;
  if (!read_file("/proc/" + pid_text + "/maps", &maps)) {
    return fail(self, kExitFailure, "cannot read /proc/" + pid_text + "/maps: " + strerror(errno));
  }
  if (!maps_have_library(maps, request->library)) {
    return fail(self, kExitFailure,
                "process " + pid_text + " has no " + request->library + " loaded; signal " +
                    std::to_string(request->signal) + " would end it, so it is not sent" +
                    " (track programs with 'ternix run --" + request->plugin + "')");
  }
  // Just loaded, the plug-in may not have taken its signal over yet: wait
  // for that (boundedly) rather than refuse or kill.
  RequestRoute route = route_request(pid, request->signal);
  auto would_end_it = [](const RequestRoute& r) {
    return r.kind == RequestRoute::kNowhere && r.reach == SignalReach::kFatal;
  };
  if (would_end_it(route)) {
    printf("Process %d has %s loaded but does not take signal %d yet; waiting up to %g s for it.\n", pid,
           request->library, request->signal, timeout_s);
    fflush(stdout);
    const uint64_t until = now_ms() + uint64_t(timeout_s * 1000);
    while (would_end_it(route) && now_ms() < until && kill(pid, 0) == 0) {
      usleep(50 * 1000);
      route = route_request(pid, request->signal);
    }
    // Its start may have published the channel meanwhile.
    std::string later;
    if (read_file("/proc/" + pid_text + "/maps", &later)) maps = later;
  }
  if (would_end_it(route)) {
    return fail(self, kExitFailure,
                "process " + pid_text + " has " + request->library + " but does not take signal " +
                    std::to_string(request->signal) + " (yet); sending it would end the process");
  }

  // Where will the answer go? A collector must listen there.
  const bool wants_answer = request->signal != 50;
  std::string socket = destination_of(pid, maps);
  bool collector_up = !socket.empty() && collector_listening_at(socket);
  if (!collector_up && wants_answer) {
    return fail(self, kExitFailure,
                "no collector listens on " + (socket.empty() ? std::string("the process's socket") : socket) +
                    ", so process " + pid_text + " would have nowhere to send its answer;"
                    " start 'ternix collect' first");
  }

  if (db_path.empty() && !default_db_path(&db_path, &error)) return fail(self, kExitFailure, error);
  Store store;
  int64_t last_id = 0;
  bool have_store = collector_up && store.open(db_path, false, &error) && store.max_id(&last_id, &error);
  if (collector_up && !have_store) {
    fprintf(stderr, "ternix %s: %s; the answer will only show at the collector\n", self, error.c_str());
  }

  if (route.kind != RequestRoute::kOwnThread) route = wait_for_own_thread(pid, *request, route, timeout_s);
  if (route.kind == RequestRoute::kNowhere) {
    if (kill(pid, 0) < 0 && errno == ESRCH) return fail(self, kExitFailure, "process " + pid_text + " has ended");
    return fail(self, kExitFailure, why_not_sent(pid_text, *request, route.reach));
  }
  if (!send_request(pid, request->signal, route)) {
    return fail(self, kExitFailure, "cannot signal process " + pid_text + ": " + strerror(errno));
  }
  if (!have_store) {
    printf("Signal %d sent to process %d.\n", request->signal, pid);
    return kExitOk;
  }

  // Show what arrives: a report ends the wait; lines end it after a quiet second.
  // A restart may say nothing at all: look for lines a short while only.
  if (request->signal == 50) timeout_s = std::min(timeout_s, 2.0);
  const uint64_t deadline = now_ms() + uint64_t(timeout_s * 1000);
  uint64_t last_arrival = 0;
  bool got_report = false;
  size_t shown = 0;
  while (now_ms() < deadline) {
    MessageFilter filter;
    filter.pid = pid;
    filter.after_id = last_id;
    std::vector<Message> rows;
    if (!store.list(filter, &rows, &error)) return fail(self, kExitFailure, error);
    for (const Message& row : rows) {
      std::string text = format_message(row);
      fwrite(text.data(), 1, text.size(), stdout);
      // After a heap report: its profile's top stacks, symbolised here.
      if (row.level == 6) fputs(report_top_stacks(store, row.id, kTopStacks).c_str(), stdout);
      last_id = row.id;
      last_arrival = now_ms();
      got_report = got_report || row.level == 6;
      ++shown;
    }
    fflush(stdout);
    if (request->signal == 51 && got_report) return kExitOk;
    if (request->signal != 51 && shown && now_ms() - last_arrival >= 1000) return kExitOk;
    if (kill(pid, 0) < 0 && errno == ESRCH) {
      const bool answered = shown || request->signal == 50;
      return fail(self, answered ? kExitOk : kExitFailure, "process " + pid_text + " has ended");
    }
    usleep(100 * 1000);
  }
  if (request->signal == 50) {
    printf("Signal 50 sent to process %d.\n", pid);
    return kExitOk;
  }
  return fail(self, kExitFailure,
              "nothing from process " + pid_text + " reached " + db_path + " within " +
                  std::to_string(int(timeout_s)) + " s (the request may still be pending; if the collector "
                  "uses another database, give it with --db)");
}

}  // namespace ternix
