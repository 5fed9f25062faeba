// The processes `ternix report|restart|stats` asks, and what became of each:
// one for PID, or with --tree PID and every process below it.
#ifndef TERNIX_TOOLS_TERNIX_SIGNAL_TARGETS_H
#define TERNIX_TOOLS_TERNIX_SIGNAL_TARGETS_H

#include <stdint.h>
#include <stddef.h>

#include <deque>
#include <string>
#include <vector>

#include "tools/ternix/request_route.h"

namespace ternix {

enum class TargetState {
  kNew,        // not looked at yet
  kUntracked,  // the plug-in is not loaded there, or tracks nothing
  kGone,       // ended before it was asked
  kRefused,    // cannot be asked (see `why`)
  kReady,      // may be asked (once its request has a route)
  kAsked,      // signalled; its answer is awaited
  kAnswered,   // its answer arrived
  kEnded,      // ended after it was asked, without an answer
};

struct Target {
  int pid = 0;
  std::string title;   // as /proc showed it, then as its messages named it
  TargetState state = TargetState::kNew;
  std::string why;     // for kUntracked, kGone, kRefused
  std::string note;    // why an answer may be late, for a target that is asked
  std::string maps;
  std::string socket;  // where its answer goes
  bool collector_up = false;
  RequestRoute route;  // where its request goes, last seen
  size_t shown = 0;    // messages of its answer so far
  uint64_t last_arrival = 0;
  std::string answer;  // the answer's text, until it is shown
  bool printed = false;

  TargetState refuse(TargetState verdict, const std::string& reason) {
    state = verdict;
    why = reason;
    return state;
  }
};

class TargetList {
 public:
  // Targets stay where they are as others are added.
  Target& add(int pid);
  Target* find(int pid);
  std::deque<Target>& all() { return targets_; }
  const std::deque<Target>& all() const { return targets_; }
  std::vector<const Target*> in_state(TargetState state) const;

 private:
  std::deque<Target> targets_;
};

// "123 "title", 456 "title"" for a notice, each title cut to
// `title_limit` bytes.
std::string describe_targets(const std::vector<const Target*>& targets, size_t title_limit);

// What became of every process of a tree, after the answers: one line per
// kind of outcome that occurred, each naming its processes with pid and
// title (refused ones with their reason). `answers_seen`: the database
// could be read (else the answers only show at the collector).
std::string tree_summary_text(const TargetList& targets, int signal, const std::string& library, bool answers_seen,
                              double timeout_s, const std::string& db_path);

// Prints the summary; the exit status: success when every tracked process
// was asked and (when an answer is awaited and readable) answered.
int tree_summary(const char* command, const TargetList& targets, int signal, const std::string& library,
                 bool answers_seen, double timeout_s, const std::string& db_path);

}  // namespace ternix

#endif  // TERNIX_TOOLS_TERNIX_SIGNAL_TARGETS_H
