// ternix report | restart | stats PID: signals a tracked process and shows
// what its collector receives from it.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <sys/syscall.h>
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
#include "tools/ternix/store.h"

namespace ternix {
namespace {

struct Request {
  const char* command;
  int signal;
  const char* library;
  const char* plugin;
  const char* what;
};

constexpr Request kRequests[] = {
    {"report", 51, "libcorvel.so", "corvel", "asks corvel for a heap report"},
    {"restart", 50, "libcorvel.so", "corvel", "restarts corvel's tracking"},
    {"stats", 56, "libfennick.so", "fennick", "asks fennick for its statistics"},
};

constexpr char kCaptureThread[] = "corvel:sigc";
constexpr size_t kTopStacks = 10;

void print_help(const Request& request) {
  printf("Usage: ternix %s [--db PATH] [--timeout SECONDS] PID\n"
         "\n"
         "Sends signal %d to process PID (it %s),\n"
         "then shows what the collector receives from PID in the following seconds,\n"
         "as read from the database the collector writes (default timeout 10 s).\n"
         "Refuses a process without %s loaded: the signal would end it.\n"
         "\n"
         "  --db PATH          the collector's database (default as for collect)\n"
         "  --timeout SECONDS  how long to wait for the answer\n",
         request.command, request.signal, request.what, request.library);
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

// Signals 50 and 51 go to corvel's capture thread itself, so no thread of
// the program sees them (a program that reads every signal from a
// signalfd, or sleeps that a handler would cut short); before that thread
// exists, to the process, where they wait blocked until it serves.
bool send_request(int pid, const Request& request) {
  if (request.signal != 56) {
    const int capture = thread_named(pid, kCaptureThread);
    if (capture > 0 && syscall(SYS_tgkill, pid, capture, request.signal) == 0) return true;
  }
  return kill(pid, request.signal) == 0;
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
  SignalFate fate = signal_fate(pid, request->signal);
  if (fate == SignalFate::kFatal) {
    printf("Process %d has %s loaded but does not take signal %d yet; waiting up to %g s for it.\n", pid,
           request->library, request->signal, timeout_s);
    fflush(stdout);
    const uint64_t until = now_ms() + uint64_t(timeout_s * 1000);
    while (fate == SignalFate::kFatal && now_ms() < until && kill(pid, 0) == 0) {
      usleep(50 * 1000);
      fate = signal_fate(pid, request->signal);
    }
    // Its start may have published the channel meanwhile.
    std::string later;
    if (read_file("/proc/" + pid_text + "/maps", &later)) maps = later;
  }
  if (fate == SignalFate::kFatal) {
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

  if (request->signal != 56) {
    std::vector<std::string> threads = thread_names(pid);
    if (std::find(threads.begin(), threads.end(), kCaptureThread) == threads.end()) {
      printf("Process %d has no thread \"%s\" yet: corvel starts its capture thread once the process "
             "has used one second of processor time (at once under 'ternix run --corvel'). The request "
             "stays pending until then; waiting up to %g s for the answer.\n",
             pid, kCaptureThread, timeout_s);
      fflush(stdout);
    }
  }
  if (!send_request(pid, *request)) {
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
