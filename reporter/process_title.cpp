/*
 * Turns a NUL-separated command line into a readable title. read_process_title feeds it in chunks
 * to a TitleBuilder, whose length and pending separator carry over from one chunk to the next, and
 * finish trims the result.
 */
#include "reporter/process_title.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/src/text_util.h"

namespace ternix {

TitleBuilder::TitleBuilder(char* out, size_t capacity) : out_(out), capacity_(capacity) {
  out_[0] = '\0';
  full_ = capacity_ <= 1;
}

void TitleBuilder::put(char c) {
  // A title of exactly capacity - 1 bytes is not yet full; refusing one more byte is what tells
  // finish that text was cut.
  if (length_ + 1 >= capacity_) {
    full_ = true;
    return;
  }
  out_[length_++] = c;
  out_[length_] = '\0';
}

void TitleBuilder::append(const char* bytes, size_t size) {
  for (size_t i = 0; i < size && !full_; ++i) {
    if (bytes[i] == '\0') {
      // The blank waits for the next character, so a, NUL, NUL, b, NUL becomes "a b", and leading
      // NULs add nothing.
      separator_ = length_ > 0;
      continue;
    }
    if (separator_) {
      put(' ');
      separator_ = false;
    }
    put(bytes[i]);
  }
}

size_t TitleBuilder::finish() {
  // A title cut at the capacity may end inside a character; one the
  // program padded with blanks ends at its last word.
  if (full_) length_ = text::utf8_drop_partial(out_, length_);
  while (length_ > 0 && out_[length_ - 1] == ' ') --length_;
  out_[length_] = '\0';
  return length_;
}

size_t read_process_title(const char* cmdline_path, char* out, size_t capacity) {
  if (out == nullptr || capacity == 0) return 0;
  TitleBuilder title(out, capacity);
  const int saved_errno = errno;
  const int fd = open(cmdline_path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char chunk[256];
    while (!title.full()) {
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      // End of file and a read error alike keep what was gathered so far.
      if (n <= 0) break;
      title.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
  }
  errno = saved_errno;
  return title.finish();
}

}  // namespace ternix
