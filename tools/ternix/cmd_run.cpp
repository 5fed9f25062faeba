// ternix run: runs a program with the host and the chosen plug-ins
// preloaded, a property file of its own, and a collector for its messages.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "tools/ternix/cli.h"
#include "tools/ternix/collector.h"
#include "tools/ternix/descendants.h"
#include "tools/ternix/lib_version.h"
#include "tools/ternix/log_follower.h"
#include "tools/ternix/paths.h"
#include "tools/ternix/procfs.h"
#include "tools/ternix/request_route.h"
#include "tools/ternix/run_options.h"

extern char** environ;

namespace ternix {
namespace {

constexpr char kSelf[] = "run";
constexpr int kReportSignal = 51;
constexpr int kDrainMs = 3000;
constexpr int kDrainAtExitMs = 10000;
constexpr int kLogPollMs = 100;

constexpr char kHelp[] =
    "Usage: ternix run [OPTIONS] [--] PROGRAM [ARGS...]\n"
    "\n"
    "Runs PROGRAM with libternix.so (and the chosen plug-ins) preloaded, shows\n"
    "on stderr the reports and lines it sends, stores them, and ends with the\n"
    "program's exit status (128 + N when signal N killed it, which it says).\n"
    "\n"
    "  --corvel               preload corvel, the heap-growth tracker\n"
    "  --fennick              preload fennick, the use-after-free tracker\n"
    "  --set NAME=VALUE       put a property into the run's property file\n"
    "                         (repeatable; e.g. --set persist.fennick.wildcard=1)\n"
    "  --report-every SECONDS ask corvel for a report on that period (needs --corvel)\n"
    "  --report-at-exit       have the host ask corvel for a last report when the\n"
    "                         program exits normally, and wait for it\n"
    "                         (needs --corvel)\n"
    "  --db PATH              where the messages are stored (default as for collect)\n"
    "  --allow-uid UID|NAME   let the run's collector take the messages of processes\n"
    "                         running as this user too (repeatable): a server\n"
    "                         started as root whose workers drop to nobody\n"
    "  --allow-group GID|NAME the same for the members of a group (repeatable)\n"
    "  --quiet                store the messages without showing them (the\n"
    "                         program's log still goes to stderr)\n"
    "\n"
    "The run's property file (mode 0600, in a temporary folder; 0644 with\n"
    "--allow-uid/--allow-group, so programs started as those users read it) holds the\n"
    "properties of your property file (see 'ternix setprop'), then\n"
    "\"persist.track.malloc.program\" naming the program, so the plug-ins track\n"
    "it, with --corvel \"persist.corvel.start_cpu_ms=0\" (corvel serves reports\n"
    "from the start), then the --set ones; corvel applies \"zd.heap.*\" ones at\n"
    "its start.\n"
    "When no collector listens for you (see 'ternix collect'), the run brings its\n"
    "own and shows each report and crash dump once, under a \"====\" heading,\n"
    "with the program's log lines (written to a file in the temporary folder)\n"
    "around them; a log copy of a report or crash dump shows only when the\n"
    "report channel did not deliver it. With TERNIX_LOG_FILE set, the log goes\n"
    "to that file alone. When a collector listens, it receives the messages and\n"
    "the log goes to stderr. With --allow-uid or --allow-group the run always\n"
    "brings its own collector, which admits them (see 'ternix collect --help').\n"
    "Libraries are looked up around the ternix program (the build tree or\n"
    "PREFIX/lib), or in $TERNIX_LIB_DIR.\n";

struct TempDir {
  std::string path;
  ~TempDir() {
    if (path.empty()) return;
    if (DIR* dir = opendir(path.c_str())) {
      while (dirent* entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") && strcmp(entry->d_name, "..")) {
          unlink((path + "/" + entry->d_name).c_str());
        }
      }
      closedir(dir);
    }
    rmdir(path.c_str());
  }
};

bool make_temp_dir(TempDir* dir, std::string* error) {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && base[0] == '/' ? base : "/tmp") + "/ternix-run-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) {
    *error = "cannot make a temporary folder " + pattern + ": " + strerror(errno);
    return false;
  }
  dir->path = buffer.data();
  return true;
}

// The run's property file. Programs the run starts as another user (a
// server started as root that runs its workers as postgres) read it too
// once the operator admits others: it holds settings, no secrets, and is
// never writable by anyone but us.
bool write_property_file(const std::string& path, const std::string& text, bool readable_by_others,
                         std::string* error) {
  const mode_t mode = readable_by_others ? 0644 : 0600;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) {
    *error = "cannot create " + path + ": " + strerror(errno);
    return false;
  }
  bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
  ok = fchmod(fd, mode) == 0 && ok;  // whatever the umask took away
  ok = close(fd) == 0 && ok;
  if (!ok) *error = "cannot write " + path;
  return ok;
}

// The libraries to preload, host first.
bool preload_list(const RunOptions& options, std::string* out, std::string* error) {
  std::vector<std::pair<std::string, const char*>> wanted = {{"libternix.so", "ternix"}};
  if (options.corvel) wanted.push_back({"libcorvel.so", "corvel"});
  if (options.fennick) wanted.push_back({"libfennick.so", "fennick"});
  out->clear();
  for (const auto& [file, target] : wanted) {
    std::vector<std::string> searched;
    std::string path = find_library(file, &searched);
    if (path.empty()) {
      std::string folders;
      for (const std::string& dir : searched) folders += "\n  " + dir;
      *error = "cannot find " + file + " (build the '" + target + "' target, or set TERNIX_LIB_DIR); looked in:" + folders;
      return false;
    }
    if (!check_library_version(path, error)) return false;
    // The loader splits LD_PRELOAD at blanks and colons.
    if (path.find_first_of(" :\t") != std::string::npos) {
      *error = "cannot preload " + path + ": its path holds a blank or a colon";
      return false;
    }
    if (!out->empty()) *out += ":";
    *out += path;
  }
  const char* existing = getenv("LD_PRELOAD");
  if (existing && *existing) *out += std::string(":") + existing;
  return true;
}

uint64_t now_ms() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return uint64_t(now.tv_sec) * 1000 + uint64_t(now.tv_nsec) / 1000000;
}

int exit_status_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return kExitFailure;
}

// Waits for the child, forwarding SIGTERM and SIGHUP to it and sending the
// periodic report requests; returns its wait status, -1 when waiting
// failed. The terminal's SIGINT and SIGQUIT reach the child by themselves;
// the tool outlives them to collect the last words.
int wait_for(pid_t child, const sigset_t& signals, const RunOptions& options) {
  const uint64_t period_ms = uint64_t(options.report_every * 1000);
  uint64_t next_report = period_ms ? now_ms() + period_ms : 0;
  for (;;) {
    int status;
    pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) return status;
    if (done < 0 && errno != EINTR) return -1;
    uint64_t wait_ms = 1000;
    if (next_report) {
      uint64_t now = now_ms();
      if (now >= next_report) {
        // To corvel's capture thread, or to the process once corvel's
        // handler takes it there; never where it would end the program
        // (before corvel is loaded) or only the program could take it.
        const RequestRoute route = route_request(child, kReportSignal);
        if (route.kind != RequestRoute::kNowhere) send_request(child, kReportSignal, route);
        next_report = now + period_ms;
      }
      wait_ms = std::min<uint64_t>(wait_ms, next_report - std::min(next_report, now_ms()));
    }
    timespec timeout = {time_t(wait_ms / 1000), long(wait_ms % 1000) * 1000000};
    int sig = sigtimedwait(&signals, nullptr, &timeout);
    if (sig == SIGTERM || sig == SIGHUP) kill(child, sig);
  }
}

// After the program itself has ended: stays while processes it left behind
// are tracked (a daemonised server and its workers), reaping what ends, so
// their reports still reach the run's collector. The first SIGINT, SIGTERM
// or SIGHUP is passed on to them as SIGTERM (a daemon is in a session of
// its own, the terminal's Ctrl-C does not reach it), a second one as SIGKILL.
void wait_for_tracked_descendants(const sigset_t& signals, const RunOptions& options) {
  bool announced = false;
  int signals_seen = 0;
  int empty_polls = 0;
  for (;;) {
    reap_ended_children();
    std::vector<pid_t> left = tracked_descendants();
    // Two polls in a row: a process in the middle of a fork or an exit
    // (a daemon's first process) may show as untracked for a moment.
    if (left.empty() && ++empty_polls == 2) return;
    if (!left.empty()) empty_polls = 0;
    if (!announced && !options.quiet && !left.empty()) {
      fprintf(stderr, "ternix run: %s has exited; waiting for the tracked processes it left running: %s"
                      " (Ctrl-C ends them)\n",
              options.command[0].c_str(), describe_processes(left).c_str());
      announced = true;
    }
    timespec timeout = {0, (left.empty() ? 50 : 200) * 1000 * 1000};
    int sig = sigtimedwait(&signals, nullptr, &timeout);
    if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP || sig == SIGQUIT) {
      const int passed_on = ++signals_seen == 1 ? SIGTERM : SIGKILL;
      for (pid_t pid : left) kill(pid, passed_on);
    }
  }
}

// The text of the user's property file; false when there is none to take,
// with a warning when another user could have written it (the plug-ins
// would ignore it too).
bool read_user_properties(const std::string& path, std::string* text) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  if (!trusted_property_file(fd)) {
    close(fd);
    fprintf(stderr, "ternix %s: warning: ignoring %s: another user could have written it (chmod go-w; it must be "
            "yours or root's)\n", kSelf, path.c_str());
    return false;
  }
  const bool ok = read_all(fd, text);
  close(fd);
  return ok;
}

}  // namespace

int cmd_run(int argc, char** argv) {
  RunOptions options;
  std::string error;
  switch (parse_run_options(argc, argv, &options, &error)) {
    case ParseResult::kHelp:
      fputs(kHelp, stdout);
      return kExitOk;
    case ParseResult::kUsage:
      return usage_error(kSelf, error);
    case ParseResult::kRun:
      break;
  }
  std::string preload;
  if (!preload_list(options, &preload, &error)) return fail(kSelf, kExitFailure, error);

  TempDir temp;
  if (!make_temp_dir(&temp, &error)) return fail(kSelf, kExitFailure, error);
  const std::string property_file = temp.path + "/properties";
  // The user's own properties (ternix setprop) hold for the run too; an
  // unreadable or missing file has none.
  std::string inherited;
  const std::string user_properties = user_property_file();
  if (!user_properties.empty() && !read_user_properties(user_properties, &inherited)) inherited.clear();
  for (const auto& [name, value] : options.properties) {
    const std::string warning = unknown_property_warning(name);
    if (!warning.empty()) fprintf(stderr, "ternix %s: warning: %s\n", kSelf, warning.c_str());
  }
  if (!write_property_file(property_file, property_file_text(options, inherited),
                           options.admission.admits_others(), &error)) {
    return fail(kSelf, kExitFailure, error);
  }

  std::vector<std::pair<std::string, std::string>> overrides = {
      {"LD_PRELOAD", preload}, {"TERNIX_PROPERTY_FILE", property_file}};
  if (options.report_at_exit) overrides.push_back({"TERNIX_REPORT_AT_EXIT", "1"});

  // A collector the user runs already? Else one of our own, on a socket in
  // the run's private folder, so that runs side by side stay apart. Only
  // our own admits whom --allow-uid/--allow-group name.
  std::string user_dir, user_socket;
  bool external = !options.admission.admits_others() && default_runtime_dir(&user_dir, &error) &&
                  socket_path_for_dir(user_dir, &user_socket, &error) &&
                  collector_listening_at(user_socket);
  // The log follower outlives the collector, whose thread calls it.
  LogFollower log_follower;
  const char* user_log = getenv("TERNIX_LOG_FILE");
  const bool follow_log = !external && !options.quiet && !(user_log && *user_log);
  std::unique_ptr<Collector> collector;
  if (external) {
    if (!options.quiet) {
      fprintf(stderr, "ternix run: the collector at %s receives the program's messages\n",
              user_socket.c_str());
    }
  } else {
    CollectorOptions collect;
    collect.socket_dir = temp.path;
    collect.admission = options.admission;
    collect.db_path = options.db_path;
    if (collect.db_path.empty() && !default_db_path(&collect.db_path, &error)) {
      return fail(kSelf, kExitFailure, error);
    }
    collect.out = stderr;
    collect.quiet = options.quiet;
    collect.log_name = "ternix run";
    if (follow_log) {
      const std::string log_file = temp.path + "/log";
      if (!log_follower.start(log_file, stderr, kLogPollMs, &error)) return fail(kSelf, kExitFailure, error);
      overrides.push_back({"TERNIX_LOG_FILE", log_file});
      collect.before_show = [&log_follower](const Message& message) {
        log_follower.catch_up();
        log_follower.delivered(message);
      };
    }
    collector = std::make_unique<Collector>();
    if (!collector->start(collect, &error)) return fail(kSelf, kExitFailure, error);
    overrides.push_back({"TERNIX_RUNTIME_DIR", temp.path});
  }

  // Signals are taken synchronously by wait_for(); the collector thread
  // inherits the mask and never sees them.
  sigset_t signals;
  sigemptyset(&signals);
  for (int sig : {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&signals, sig);
  sigset_t old_mask;
  pthread_sigmask(SIG_BLOCK, &signals, &old_mask);
  std::thread serving;
  if (collector) serving = std::thread([&] { collector->run(); });

  std::vector<std::string> environment_text;
  for (char** entry = environ; *entry; ++entry) environment_text.push_back(*entry);
  environment_text = with_overrides(environment_text, overrides);
  std::vector<char*> child_env;
  for (std::string& entry : environment_text) child_env.push_back(entry.data());
  child_env.push_back(nullptr);
  std::vector<char*> child_argv;
  for (std::string& arg : options.command) child_argv.push_back(arg.data());
  child_argv.push_back(nullptr);

  // Orphans of the program become ours, not init's: a daemonising server
  // stays in the run (see wait_for_tracked_descendants).
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &old_mask);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t child = 0;
  int rc = posix_spawnp(&child, child_argv[0], nullptr, &attributes, child_argv.data(), child_env.data());
  posix_spawnattr_destroy(&attributes);

  int status;
  if (rc != 0) {
    status = fail(kSelf, rc == ENOENT ? 127 : 126,
                  "cannot run " + options.command[0] + ": " + strerror(rc));
    if (collector) collector->stop();
  } else {
    const int wait_status = wait_for(child, signals, options);
    status = wait_status < 0 ? kExitFailure : exit_status_of(wait_status);
    wait_for_tracked_descendants(signals, options);
    // The program's last messages may still be on their way.
    if (collector) collector->finish(options.report_at_exit ? kDrainAtExitMs : kDrainMs);
    const std::string end = wait_status < 0 ? "" : end_of_program(wait_status);
    if (!end.empty() && !options.quiet) fprintf(stderr, "ternix run: %s\n", end.c_str());
  }
  if (serving.joinable()) serving.join();
  collector.reset();
  if (follow_log) log_follower.finish();
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return status;
}

}  // namespace ternix
