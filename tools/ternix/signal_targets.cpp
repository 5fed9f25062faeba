/*
 * Keeps the processes a command signals, with the outcome of each, and turns them into a printed
 * summary and an exit status. Callers move each target through its states; the summary code only
 * reads them, picking targets by state with in_state(). tree_summary() prints the text of
 * tree_summary_text() and then judges success from the same states.
 */
#include "tools/ternix/signal_targets.h"

#include <stdio.h>

#include "tools/ternix/cli.h"
#include "tools/ternix/printer.h"

namespace ternix {

Target& TargetList::add(int pid) {
  targets_.emplace_back();
  targets_.back().pid = pid;
  return targets_.back();
}

// Gives the first target with this pid, or null; add() does not look for duplicates.
Target* TargetList::find(int pid) {
  for (Target& target : targets_) {
    if (target.pid == pid) return &target;
  }
  return nullptr;
}

// The pointers lead into the list itself, in the order of adding, and a later change of state does
// not update the result.
std::vector<const Target*> TargetList::in_state(TargetState state) const {
  std::vector<const Target*> out;
  for (const Target& target : targets_) {
    if (target.state == state) out.push_back(&target);
  }
  return out;
}

namespace {

// Gives 123 "title", or the bare pid when the title is empty.
std::string named(const Target& target, size_t title_limit) {
  std::string text = std::to_string(target.pid);
  if (!target.title.empty()) text += " \"" + shortened_title(target.title, title_limit) + "\"";
  return text;
}

constexpr size_t kSummaryTitle = 60;

}  // namespace

std::string describe_targets(const std::vector<const Target*>& targets, size_t title_limit) {
  std::string text;
  for (const Target* target : targets) {
    if (!text.empty()) text += ", ";
    text += named(*target, title_limit);
  }
  return text;
}

std::string tree_summary_text(const TargetList& targets, int signal, const std::string& library, bool answers_seen,
                              double timeout_s, const std::string& db_path) {
  std::string out;
  // A state with no targets adds no line, so only outcomes that occurred show up.
  auto line = [&](TargetState state, const std::string& heading) {
    const std::vector<const Target*> these = targets.in_state(state);
    if (!these.empty()) out += heading + " (" + std::to_string(these.size()) + "): " + describe_targets(these, kSummaryTitle) + "\n";
  };
  // When this is false, kAsked only means the signal went out. tree_summary() works out the same
  // condition, and the two must agree or text and exit status would differ.
  const bool awaited = signal != 50 && answers_seen;
  if (awaited) {
    line(TargetState::kAnswered, "Answered");
    char waited[32];
    // %g drops trailing zeros: 2.0 prints as 2, 2.5 as 2.5.
    snprintf(waited, sizeof waited, "%g", timeout_s);
    line(TargetState::kAsked, std::string("No answer within ") + waited + " s");
    for (const Target* target : targets.in_state(TargetState::kAsked)) {
      if (!target->note.empty()) out += "  " + std::to_string(target->pid) + ": " + target->note + "\n";
    }
    if (!targets.in_state(TargetState::kAsked).empty()) {
      out += "  (a request may still be pending; if the collector uses another database than " + db_path +
             ", give it with --db)\n";
    }
    line(TargetState::kEnded, "Ended before answering");
  } else {
    line(TargetState::kAsked, "Signal " + std::to_string(signal) + " sent to");
  }
  line(TargetState::kUntracked, "Untracked (no " + library + " tracking there)");
  line(TargetState::kGone, "Ended before they were asked");
  // Refused targets get a line each because their reasons differ.
  for (const Target* target : targets.in_state(TargetState::kRefused)) {
    out += "Not asked: " + named(*target, kSummaryTitle) + ": " + target->why + "\n";
  }
  return out;
}

int tree_summary(const char* command, const TargetList& targets, int signal, const std::string& library,
                 bool answers_seen, double timeout_s, const std::string& db_path) {
  const std::string text = tree_summary_text(targets, signal, library, answers_seen, timeout_s, db_path);
  fwrite(text.data(), 1, text.size(), stdout);
  fflush(stdout);
  const bool awaited = signal != 50 && answers_seen;
  // A target has one state, so nothing is subtracted twice: 5 targets with 2 untracked and 1 gone
  // leave 2.
  const size_t tracked = targets.all().size() - targets.in_state(TargetState::kUntracked).size() -
                         targets.in_state(TargetState::kGone).size();
  if (tracked == 0) {
    return fail(command, kExitFailure,
                "no process of the tree has " + library + " tracking");
  }
  const bool all_asked = targets.in_state(TargetState::kRefused).empty();
  // A target still in kAsked ran out of time, and one in kEnded left without answering; either
  // makes the status a failure.
  const bool all_answered = !awaited || (targets.in_state(TargetState::kAsked).empty() &&
                                         targets.in_state(TargetState::kEnded).empty());
  return all_asked && all_answered ? kExitOk : kExitFailure;
}

}  // namespace ternix
