// ternix report | restart | stats [--tree] PID: signals a tracked process
// (with --tree, it and every tracked process below it) and shows what its
// collector receives from it.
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
#include "tools/ternix/descendants.h"
#include "tools/ternix/paths.h"
#include "tools/ternix/printer.h"
#include "tools/ternix/procfs.h"
#include "tools/ternix/request_route.h"
#include "tools/ternix/signal_targets.h"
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
constexpr double kTimeoutS = 10;
constexpr double kTreeTimeoutS = 30;
constexpr uint64_t kQuietMs = 1000;      // lines end an answer after this long without more
constexpr uint64_t kProgressMs = 5000;   // a long wait says what it waits for this often

void print_help(const Request& request) {
  printf("Usage: ternix %s [--tree] [--db PATH] [--timeout SECONDS] PID\n"
         "\n"
         "Sends signal %d to process PID (it %s),\n"
         "then shows what the collector receives from PID in the following seconds,\n"
         "as read from the database the collector writes (default timeout %g s).\n"
         "The signal goes to the plug-in's own thread (\"%s\"), so that no thread of\n"
         "the program sees it; while the process has no such thread, to the process\n"
         "when a thread there runs the plug-in's handler, else it waits up to the\n"
         "timeout for the thread. Refuses a process without %s loaded (the\n"
         "signal would end it) and one where only the program's own threads could take\n"
         "the signal (every thread blocks it).\n"
         "\n"
         "  --tree             ask PID and every process below it (children, their\n"
         "                     children, ...) that %s tracks, all at once; each answer\n"
         "                     shows under a line naming its pid and title, then which\n"
         "                     processes are untracked or did not answer (default\n"
         "                     timeout %g s for all of them together)\n"
         "  --db PATH          the collector's database (default as for collect)\n"
         "  --timeout SECONDS  how long to wait for the answer\n",
         request.command, request.signal, request.what, kTimeoutS, own_thread_for(request.signal), request.library,
         request.plugin, kTreeTimeoutS);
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

bool wants_answer(const Request& request) { return request.signal != 50; }

// Whether `target` can be asked now; on kReady its maps, socket and the
// route of the request are filled. A plug-in that is loaded but has not taken its signal over yet is
// waited for until `until_ms` (saying so when `announce`). `tracked_only`:
// a process where no plug-in started tracking (it published no channel)
// counts as untracked even with the library loaded.
TargetState check_target(const Request& request, Target* target, uint64_t until_ms, bool announce,
                         bool tracked_only) {
  const std::string pid_text = std::to_string(target->pid);
  if (kill(target->pid, 0) < 0) {
    if (errno == ESRCH) return target->refuse(TargetState::kGone, "no process " + pid_text);
    return target->refuse(TargetState::kRefused, "cannot signal process " + pid_text + ": " + strerror(errno));
  }
  if (!read_file("/proc/" + pid_text + "/maps", &target->maps)) {
    const int error = errno;
    if (kill(target->pid, 0) < 0 && errno == ESRCH) return target->refuse(TargetState::kGone, "no process " + pid_text);
    return target->refuse(TargetState::kRefused, "cannot read /proc/" + pid_text + "/maps: " + strerror(error));
  }
  if (!maps_have_library(target->maps, request.library)) {
    return target->refuse(TargetState::kUntracked,
                          "process " + pid_text + " has no " + request.library + " loaded; signal " +
                              std::to_string(request.signal) + " would end it, so it is not sent" +
                              " (track programs with 'ternix run --" + request.plugin + "')");
  }
  char published[kMaxSocketPath + 1];
  if (tracked_only && !channel_record_in_maps(target->maps.c_str(), published, sizeof published)) {
    return target->refuse(TargetState::kUntracked, "process " + pid_text + " has " + request.library +
                                                       " loaded but tracks nothing (its program is not on the list)");
  }
  // Just loaded, the plug-in may not have taken its signal over yet: wait
  // for that (boundedly) rather than refuse or kill.
  target->route = route_request(target->pid, request.signal);
  auto would_end_it = [](const RequestRoute& r) {
    return r.kind == RequestRoute::kNowhere && r.reach == SignalReach::kFatal;
  };
  if (would_end_it(target->route)) {
    if (announce) {
      printf("Process %d has %s loaded but does not take signal %d yet; waiting up to %g s for it.\n",
             target->pid, request.library, request.signal, double(until_ms - std::min(until_ms, now_ms())) / 1000);
      fflush(stdout);
    }
    while (would_end_it(target->route) && now_ms() < until_ms && kill(target->pid, 0) == 0) {
      usleep(50 * 1000);
      target->route = route_request(target->pid, request.signal);
    }
    // Its start may have published the channel meanwhile.
    std::string later;
    if (read_file("/proc/" + pid_text + "/maps", &later)) target->maps = later;
  }
  if (would_end_it(target->route)) {
    return target->refuse(TargetState::kRefused,
                          "process " + pid_text + " has " + request.library + " but does not take signal " +
                              std::to_string(request.signal) + " (yet); sending it would end the process");
  }
  // Where will the answer go? A collector must listen there.
  target->socket = destination_of(target->pid, target->maps);
  target->collector_up = !target->socket.empty() && collector_listening_at(target->socket);
  if (!target->collector_up && wants_answer(request)) {
    return target->refuse(
        TargetState::kRefused,
        "no collector listens on " + (target->socket.empty() ? std::string("the process's socket") : target->socket) +
            ", so process " + pid_text + " would have nowhere to send its answer; start 'ternix collect' first");
  }
  target->state = TargetState::kReady;
  return target->state;
}

// The text a stored message shows as: after a heap report, its profile's
// top stacks, symbolised here.
std::string shown_text(Store& store, const Message& row) {
  std::string text = format_message(row);
  if (row.level == 6) text += report_top_stacks(store, row.id, kTopStacks);
  return text;
}

// Takes what the store received from the asked targets since `*last_id`:
// a report completes an answer to 51, lines complete others after a quiet
// second. With `stream`, shown at once; else kept with the target.
bool take_answers(Store& store, const Request& request, TargetList* targets, int only_pid, bool stream,
                  int64_t* last_id, std::string* error) {
  MessageFilter filter;
  filter.pid = only_pid;
  filter.after_id = *last_id;
  std::vector<Message> rows;
  if (!store.list(filter, &rows, error)) return false;
  const uint64_t now = now_ms();
  for (const Message& row : rows) {
    *last_id = row.id;
    Target* target = targets->find(row.pid);
    if (target == nullptr || target->state != TargetState::kAsked) continue;
    const std::string text = shown_text(store, row);
    if (stream) {
      fwrite(text.data(), 1, text.size(), stdout);
    } else {
      target->answer += text;
    }
    if (!row.title.empty()) target->title = row.title;
    target->last_arrival = now;
    ++target->shown;
    if (row.level == 6 && request.signal == 51) target->state = TargetState::kAnswered;
  }
  if (stream) fflush(stdout);
  for (Target& target : targets->all()) {
    if (target.state != TargetState::kAsked) continue;
    if (request.signal != 51 && target.shown && now - target.last_arrival >= kQuietMs) {
      target.state = TargetState::kAnswered;
    } else if (kill(target.pid, 0) < 0 && errno == ESRCH) {
      target.state = target.shown ? TargetState::kAnswered : TargetState::kEnded;
    }
  }
  return true;
}

struct Options {
  const Request* request = nullptr;
  std::string db_path;
  double timeout_s = 0;  // 0: the default
  bool tree = false;
  int pid = 0;
};

// Parses the command line; returns -1 to go on, else the exit status.
int parse_options(int argc, char** argv, Options* options) {
  for (const Request& candidate : kRequests) {
    if (strcmp(argv[0], candidate.command) == 0) options->request = &candidate;
  }
  const char* self = options->request->command;
  std::string pid_text;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    int matched;
    if (arg == "--help" || arg == "-h") {
      print_help(*options->request);
      return kExitOk;
    } else if (arg == "--tree") {
      options->tree = true;
    } else if ((matched = option_value(argc, argv, &i, "--db", &value)) != 0) {
      if (matched < 0 || value.empty()) return usage_error(self, "--db needs a path");
      options->db_path = value;
    } else if ((matched = option_value(argc, argv, &i, "--timeout", &value)) != 0) {
      if (matched < 0 || !parse_seconds(value, &options->timeout_s)) {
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
  options->pid = int(pid_value);
  if (options->timeout_s == 0) options->timeout_s = options->tree ? kTreeTimeoutS : kTimeoutS;
  return -1;
}

// The collector's database, opened to read what arrives after now; false
// (having said why) when the answers will only show at the collector.
bool open_answers(const Options& options, Store* store, int64_t* last_id) {
  std::string db_path = options.db_path, error;
  if (db_path.empty() && !default_db_path(&db_path, &error)) {
    fprintf(stderr, "ternix %s: %s\n", options.request->command, error.c_str());
    return false;
  }
  if (store->open(db_path, false, &error) && store->max_id(last_id, &error)) return true;
  fprintf(stderr, "ternix %s: %s; the answer will only show at the collector\n", options.request->command,
          error.c_str());
  return false;
}

std::string db_name(const Options& options) {
  std::string db_path = options.db_path, error;
  if (db_path.empty()) default_db_path(&db_path, &error);
  return db_path;
}

int ask_one(const Options& options) {
  const Request& request = *options.request;
  const char* self = request.command;
  TargetList targets;
  Target& target = targets.add(options.pid);
  if (check_target(request, &target, now_ms() + uint64_t(options.timeout_s * 1000), true, false) !=
      TargetState::kReady) {
    return fail(self, kExitFailure, target.why);
  }
  Store store;
  int64_t last_id = 0;
  const bool have_store = target.collector_up && open_answers(options, &store, &last_id);

  if (target.route.kind != RequestRoute::kOwnThread) {
    target.route = wait_for_own_thread(options.pid, request, target.route, options.timeout_s);
  }
  const std::string pid_text = std::to_string(options.pid);
  if (target.route.kind == RequestRoute::kNowhere) {
    if (kill(options.pid, 0) < 0 && errno == ESRCH) return fail(self, kExitFailure, "process " + pid_text + " has ended");
    return fail(self, kExitFailure, why_not_sent(pid_text, request, target.route.reach));
  }
  if (!send_request(options.pid, request.signal, target.route)) {
    return fail(self, kExitFailure, "cannot signal process " + pid_text + ": " + strerror(errno));
  }
  target.state = TargetState::kAsked;
  if (!have_store) {
    printf("Signal %d sent to process %d.\n", request.signal, options.pid);
    return kExitOk;
  }

  // Show what arrives: a report ends the wait; lines end it after a quiet second.
  // A restart may say nothing at all: look for lines a short while only.
  const double timeout_s = request.signal == 50 ? std::min(options.timeout_s, 2.0) : options.timeout_s;
  const uint64_t deadline = now_ms() + uint64_t(timeout_s * 1000);
  std::string error;
  while (now_ms() < deadline) {
    if (!take_answers(store, request, &targets, options.pid, true, &last_id, &error)) {
      return fail(self, kExitFailure, error);
    }
    if (target.state == TargetState::kAnswered) return kExitOk;
    if (target.state == TargetState::kEnded) {
      return fail(self, request.signal == 50 ? kExitOk : kExitFailure,
                  "process " + std::to_string(options.pid) + " has ended");
    }
    usleep(100 * 1000);
  }
  if (request.signal == 50) {
    printf("Signal 50 sent to process %d.\n", options.pid);
    return kExitOk;
  }
  return fail(self, kExitFailure,
              "nothing from process " + std::to_string(options.pid) + " reached " + db_name(options) +
                  " within " + std::to_string(int(timeout_s)) + " s (the request may still be pending; if the "
                  "collector uses another database, give it with --db)");
}

// Says, every few seconds of a long wait, which processes have not answered
// and which wait for their plug-in's thread to be asked.
void show_progress(const TargetList& targets, const Request& request, uint64_t deadline) {
  const std::vector<const Target*> waiting = targets.in_state(TargetState::kAsked);
  const std::vector<const Target*> unasked = targets.in_state(TargetState::kReady);
  if (waiting.empty() && unasked.empty()) return;
  std::string text;
  if (!waiting.empty()) text += std::to_string(waiting.size()) + " process(es) to answer: " + describe_targets(waiting, 60);
  if (!unasked.empty()) {
    text += std::string(text.empty() ? "" : "; ") + std::to_string(unasked.size()) + " process(es) to start \"" +
            own_thread_for(request.signal) + "\": " + describe_targets(unasked, 60);
  }
  fprintf(stderr, "ternix %s: waiting for %s (up to %.0f s more)\n", request.command, text.c_str(),
          double(deadline - std::min(deadline, now_ms())) / 1000);
}

// Sends the request to each target that may be asked and has a route now
// (its plug-in's own thread, or the plug-in's handler on a thread of the
// program); the others wait for their thread.
void send_where_routed(const Request& request, TargetList* targets) {
  for (Target& target : targets->all()) {
    if (target.state != TargetState::kReady) continue;
    target.route = route_request(target.pid, request.signal);
    if (target.route.kind == RequestRoute::kNowhere) continue;
    if (send_request(target.pid, request.signal, target.route)) {
      target.state = TargetState::kAsked;
      // Why its answer may be late.
      if (target.route.kind == RequestRoute::kProcess) {
        target.note = std::string("no thread \"") + own_thread_for(request.signal) + "\" yet (" + request.thread_comes +
                      "); sent to the process, where " + request.plugin + "'s handler " + request.handler_does;
      }
    } else {
      target.refuse(kill(target.pid, 0) < 0 && errno == ESRCH ? TargetState::kGone : TargetState::kRefused,
                    std::string("cannot signal it: ") + strerror(errno));
    }
  }
}

// Those still without a route at the end are not asked, and why.
void refuse_unrouted(const Request& request, TargetList* targets) {
  for (Target& target : targets->all()) {
    if (target.state != TargetState::kReady) continue;
    if (kill(target.pid, 0) < 0 && errno == ESRCH) {
      target.refuse(TargetState::kGone, "it ended");
    } else {
      target.refuse(TargetState::kRefused, why_not_sent(std::to_string(target.pid), request, target.route.reach));
    }
  }
}

void show_answer(const Target& target, size_t index, size_t count) {
  printf("#### process %d \"%s\" (%zu of %zu answering) ####\n", target.pid, shortened_title(target.title, 200).c_str(),
         index, count);
  fwrite(target.answer.data(), 1, target.answer.size(), stdout);
  fflush(stdout);
}

int ask_tree(const Options& options) {
  const Request& request = *options.request;
  const char* self = request.command;
  if (kill(options.pid, 0) < 0 && errno == ESRCH) return fail(self, kExitFailure, "no process " + std::to_string(options.pid));
  const uint64_t deadline = now_ms() + uint64_t(options.timeout_s * 1000);
  TargetList targets;
  targets.add(options.pid).title = process_title(options.pid);
  for (pid_t pid : descendants_of(options.pid)) targets.add(pid).title = process_title(pid);
  // Every process is looked at before any is asked; the waits for plug-ins
  // that have not taken their signal over yet share the one deadline.
  bool any_collector = false;
  for (Target& target : targets.all()) {
    if (check_target(request, &target, deadline, false, true) == TargetState::kReady) any_collector |= target.collector_up;
  }
  const size_t ready = targets.in_state(TargetState::kReady).size();
  printf("Process tree of %d: %zu process(es), %zu of them tracked by %s; asking them (signal %d).\n", options.pid,
         targets.all().size(), ready, request.plugin, request.signal);
  fflush(stdout);
  Store store;
  int64_t last_id = 0;
  const bool have_store = any_collector && wants_answer(request) && open_answers(options, &store, &last_id);
  size_t shown = 0;
  uint64_t next_progress = now_ms() + kProgressMs;
  std::string error;
  for (;;) {
    send_where_routed(request, &targets);
    if (have_store && !take_answers(store, request, &targets, 0, false, &last_id, &error)) {
      return fail(self, kExitFailure, error);
    }
    for (Target& target : targets.all()) {
      if (target.state == TargetState::kAnswered && !target.printed) {
        show_answer(target, ++shown, ready);
        target.printed = true;
      }
    }
    const bool waiting = !targets.in_state(TargetState::kReady).empty() ||
                         (have_store && !targets.in_state(TargetState::kAsked).empty());
    if (!waiting || now_ms() >= deadline) break;
    if (now_ms() >= next_progress) {
      show_progress(targets, request, deadline);
      next_progress = now_ms() + kProgressMs;
    }
    usleep(100 * 1000);
  }
  refuse_unrouted(request, &targets);
  return tree_summary(self, targets, request.signal, request.library, have_store, options.timeout_s, db_name(options));
}

}  // namespace

int cmd_signal(int argc, char** argv) {
  Options options;
  const int parsed = parse_options(argc, argv, &options);
  if (parsed >= 0) return parsed;
  return options.tree ? ask_tree(options) : ask_one(options);
}

}  // namespace ternix
