// Which lines of a tracked program's log `ternix run` shows beside the
// collector's display.
//
// The plug-ins and the host write their heap reports and crash dumps twice:
// to the log and to the report channel. The run shows the channel's copy
// (under a heading, stored in the database) and every other log line as it
// comes. The log's copies are held back: a corvel heap report (from its
// "\"NAME\" reports the statistics of native heap:" line to "End of report"),
// the crash dump (tag "TERNIX crash") and FATAL lines (whose text becomes the
// crash dump's abort message). A held copy is dropped once the channel has
// delivered the same message, and shown at the end of the run when it never
// came, so nothing is lost when the channel drops a message.
//
// Pure: no I/O, no clock, no locks (the caller serialises).
#ifndef TERNIX_TOOLS_TERNIX_LOG_FILTER_H
#define TERNIX_TOOLS_TERNIX_LOG_FILTER_H

#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace ternix {

// One line of the log ("MM-DD HH:MM:SS.mmm  PID  TID P TAG: message").
struct LogLine {
  int pid = 0;
  int tid = 0;
  char priority = '?';
  std::string tag;
  std::string message;
};

// False when `line` does not have the log's shape.
bool parse_log_line(std::string_view line, LogLine* out);

class LogFilter {
 public:
  // Takes one whole log line (without its newline); returns what to show
  // now: the line and its newline, or nothing when it is held back.
  std::string take(const std::string& line);
  // The collector received (and showed) a message of `level` from `pid`.
  void delivered(int pid, int level, const std::string& text);
  // The held copies that no delivered message settled, oldest first, each
  // under a line that says why it shows; empty when there are none.
  std::string undelivered() const;

 private:
  struct Block {
    int pid = 0;
    std::string lines;  // as logged, each with its newline
    std::string first_message;
  };
  using Thread = std::pair<int, int>;  // pid, tid

  bool take_report_line(const LogLine& parsed, const std::string& line);
  void settle_reports(int pid);
  bool fatal_text_delivered(const Block& block) const;

  std::map<Thread, Block> open_reports_;         // reports being logged
  std::map<Thread, bool> report_tail_;           // the empty line after "End of report" is due
  std::map<int, std::deque<Block>> reports_;     // finished, not yet delivered, per pid
  std::map<int, unsigned> report_credit_;        // reports delivered before their log copy was read
  std::map<int, Block> crash_;                   // crash dump lines per pid
  std::map<int, Block> fatal_;                   // FATAL lines per pid
  std::map<int, std::string> crash_delivered_;   // the delivered crash dump per pid
};

}  // namespace ternix

#endif  // TERNIX_TOOLS_TERNIX_LOG_FILTER_H
