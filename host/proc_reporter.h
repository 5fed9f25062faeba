// The report channel: carries statistics and reports out of the process to
// the collector ("ternix collect") over a Unix-domain socket.
#ifndef TERNIX_HOST_PROC_REPORTER_H
#define TERNIX_HOST_PROC_REPORTER_H

class ProcReporter {
 public:
  // The process-wide reporter; null until first use. A caller that finds it
  // null creates one (default construction) and stores it here.
  static ProcReporter* instance;

  ProcReporter();
  ProcReporter(const ProcReporter&) = delete;
  ProcReporter& operator=(const ProcReporter&) = delete;

  // Sends one printf-style message. Level 5: statistics lines; level 6: a
  // whole report. The second argument is always 0, the third null.
  // Never blocks past a short timeout, never raises SIGPIPE; a message that
  // cannot be delivered is dropped and counted. Messages up to a few KiB are
  // formatted without heap allocation (callable from heap hooks and from a
  // fault handler); larger ones allocate.
  void report(int level, int, char*, const char* format, ...)
      __attribute__((format(printf, 5, 6)));

  // Names the destination of later messages, e.g.
  // "@data/localsocket/quorvendal_native_socket".
  void specifyName(char* name);

  // Sends an already formatted text of any length, without heap
  // allocation and without formatting (the crash handler uses it).
  void send(int level, const char* text, unsigned long length);

  // Messages dropped because they could not be delivered.
  unsigned long dropped() const;
  // Messages of `level` delivered so far, process-wide (all reporters).
  static unsigned long delivered(int level);

 private:
  struct State;
  State* state_;
};

#endif  // TERNIX_HOST_PROC_REPORTER_H
