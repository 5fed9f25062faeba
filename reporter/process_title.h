// A process's current title: what `ps` shows, its command line as the
// program has it now. Servers rewrite it to say what each process does
// (nginx's "nginx: worker process", PostgreSQL's "postgres: checkpointer");
// when the new title is longer than the arguments were, the kernel reads on
// into the environment it spilled into. The reporter names the title in
// every frame (wire.h); `ternix` reads other processes' titles the same way.
//
// Heap-free, lock-free and async-signal-safe: the reporter calls it from
// heap hooks and signal handlers.
#ifndef TERNIX_REPORTER_PROCESS_TITLE_H
#define TERNIX_REPORTER_PROCESS_TITLE_H

#include <stddef.h>

namespace ternix {

// Builds a title from the command line given in pieces: the arguments
// joined by one blank, a run of NULs counting as one separator (a server
// that rewrote its title pads the rest with NULs), trailing blanks left
// out, cut to `capacity` - 1 bytes without splitting a UTF-8 sequence.
class TitleBuilder {
 public:
  // `out` holds `capacity` >= 1 bytes; it is NUL-terminated at all times.
  TitleBuilder(char* out, size_t capacity);
  void append(const char* bytes, size_t size);
  // True when nothing more can be added.
  bool full() const { return full_; }
  // The length of the finished title (also NUL-terminated there).
  size_t finish();

 private:
  void put(char c);

  char* out_;
  size_t capacity_;
  size_t length_ = 0;
  bool separator_ = false;  // a NUL came after the last character
  bool full_ = false;
};

// The title read from `cmdline_path` ("/proc/self/cmdline",
// "/proc/PID/cmdline") into `out`; its length, 0 when there is none to
// read. Only open, read and close; errno is kept.
size_t read_process_title(const char* cmdline_path, char* out, size_t capacity);

}  // namespace ternix

#endif  // TERNIX_REPORTER_PROCESS_TITLE_H
