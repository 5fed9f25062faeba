// System properties from a property file:
//   name=value      one a line; the name is everything before the first '=',
//                   the value everything after it up to the end of the line
//                   (blanks on either side of '=' belong to the name or the
//                   value; a "\r\n" line end counts as the newline)
//   # comment       a line whose first character is '#'
// Blank lines and lines without '=' are ignored; the last definition of a
// name wins. The file is TERNIX_PROPERTY_FILE, else
// $XDG_CONFIG_HOME/ternix/properties, else $HOME/.config/ternix/properties.
//
// property_get reads the file on every call with open/read into a stack
// buffer (lines of any length), without allocating; property_set (for the
// ternix tool) rewrites the file through a temporary file and rename.
//
// A file another user can write (group- or world-writable, or owned by a
// user other than us and root) could make our programs do what that user
// likes: it is ignored, with one warning on the log per process.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "platform/android_log.h"
#include "platform/properties.h"

namespace {

constexpr size_t kMaxValue = PROP_VALUE_MAX - 1;

// The property file's path into `out`; false when none can be named.
// `*explicit_file`, when given, tells whether TERNIX_PROPERTY_FILE named it.
bool property_file_path(char* out, size_t capacity, bool* explicit_file = nullptr) {
  const char* file = getenv("TERNIX_PROPERTY_FILE");
  const bool named = file != nullptr && file[0] != '\0';
  int n;
  if (named) {
    n = snprintf(out, capacity, "%s", file);
  } else if (const char* xdg = getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    n = snprintf(out, capacity, "%s/ternix/properties", xdg);
  } else if (const char* home = getenv("HOME"); home != nullptr && home[0] != '\0') {
    n = snprintf(out, capacity, "%s/.config/ternix/properties", home);
  } else {
    return false;
  }
  if (explicit_file != nullptr) *explicit_file = named;
  return n > 0 && static_cast<size_t>(n) < capacity;
}

// Finds the last definition of one name while the file streams past in
// chunks. Only the first kMaxValue bytes of a value are kept.
class ValueScanner {
 public:
  ValueScanner(const char* key, size_t key_len) : key_(key), key_len_(key_len) {}

  void feed(const char* data, size_t len) {
    for (size_t i = 0; i < len; ++i) step(data[i]);
  }
  void finish() {
    if (state_ == kValue) commit();
  }
  bool found() const { return found_len_ > 0; }
  const char* value() const { return found_; }
  size_t value_length() const { return found_len_; }

 private:
  enum State { kLineStart, kName, kValue, kSkip };

  void step(char c) {
    if (c == '\n') {
      if (state_ == kValue) commit();
      state_ = kLineStart;
      return;
    }
    switch (state_) {
      case kLineStart:
        if (c == '#') {
          state_ = kSkip;
          return;
        }
        matched_ = 0;
        state_ = kName;
        [[fallthrough]];
      case kName:
        if (matched_ == key_len_) {
          if (c == '=') {
            state_ = kValue;
            value_len_ = 0;
            line_value_len_ = 0;
          } else {
            state_ = kSkip;
          }
        } else if (c == key_[matched_]) {
          ++matched_;
        } else {
          state_ = kSkip;
        }
        return;
      case kValue:
        if (value_len_ < kMaxValue) value_[value_len_++] = c;
        ++line_value_len_;
        return;
      case kSkip:
        return;
    }
  }

  void commit() {
    size_t len = value_len_;
    // "\r\n" ends the line: drop the '\r' when it is the value's last byte.
    if (len > 0 && line_value_len_ == len && value_[len - 1] == '\r') --len;
    memcpy(found_, value_, len);
    found_len_ = len;  // an empty last definition reads as unset
  }

  const char* key_;
  size_t key_len_;
  State state_ = kLineStart;
  size_t matched_ = 0;
  char value_[kMaxValue];
  size_t value_len_ = 0;
  size_t line_value_len_ = 0;
  char found_[kMaxValue];
  size_t found_len_ = 0;
};

// True when `key` can name a property: not empty, no '=' or line end, and
// not starting a comment.
bool valid_key(const char* key) {
  if (key == nullptr || key[0] == '\0' || key[0] == '#') return false;
  return strpbrk(key, "=\n\r") == nullptr;
}

bool trusted(const struct stat& st) {
  return (st.st_mode & 022) == 0 && (st.st_uid == 0 || st.st_uid == geteuid());
}

// One warning about the property file per process.
std::atomic<bool> g_warned_about_file{false};

// No allocation, no lock: property_get may run anywhere.
void warn_untrusted(const char* path, const struct stat& st) {
  if (g_warned_about_file.exchange(true)) return;
  if (st.st_mode & 022) {
    __android_log_buf_print(LOG_ID_MAIN, ANDROID_LOG_WARN, "ternix",
                            "property file %s is writable by others (mode %03o): ignored, every property "
                            "reads as unset (chmod go-w to use it)",
                            path, unsigned(st.st_mode & 0777));
  } else {
    __android_log_buf_print(LOG_ID_MAIN, ANDROID_LOG_WARN, "ternix",
                            "property file %s belongs to uid %u, not to us or root: ignored, every property "
                            "reads as unset",
                            path, unsigned(st.st_uid));
  }
}

// No allocation, no lock; errno kept for the caller's sake.
void warn_unreadable(const char* path) {
  if (g_warned_about_file.exchange(true)) return;
  const int saved = errno;
  __android_log_buf_print(LOG_ID_MAIN, ANDROID_LOG_WARN, "ternix",
                          "property file %s cannot be read by uid %u (permission denied): every property "
                          "reads as unset",
                          path, unsigned(geteuid()));
  errno = saved;
}

// Reads the last value of `key`; false when unset, empty, unreadable or
// not to be trusted.
bool read_property(const char* key, ValueScanner* scanner) {
  char path[PATH_MAX];
  if (!property_file_path(path, sizeof path)) return false;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file has no properties; one we may not read (a program
    // started as another user than the file's) is worth a word.
    if (errno == EACCES) warn_unreadable(path);
    return false;
  }
  struct stat st = {};
  if (fstat(fd, &st) != 0 || !trusted(st)) {
    if (S_ISREG(st.st_mode)) warn_untrusted(path, st);
    close(fd);
    return false;
  }
  char chunk[1024];
  bool ok = true;
  while (true) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;  // e.g. a directory: reads as unset
    if (n <= 0) break;
    scanner->feed(chunk, static_cast<size_t>(n));
  }
  close(fd);
  (void)key;
  if (!ok) return false;
  scanner->finish();
  return scanner->found();
}

size_t copy_cut(char* out, const char* text, size_t len) {
  if (len > kMaxValue) len = kMaxValue;
  memcpy(out, text, len);
  out[len] = '\0';
  return len;
}

// --- property_set ---------------------------------------------------------

bool read_whole_file(const char* path, std::string* out, bool* exists, mode_t* mode) {
  *exists = false;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  struct stat st;
  if (fstat(fd, &st) == 0) *mode = st.st_mode & 07777;
  *exists = true;
  char chunk[4096];
  while (true) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int saved = errno;
      close(fd);
      errno = saved;
      return false;
    }
    if (n == 0) break;
    out->append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

// The old text without the definitions of `key`, then key=value.
std::string replace_definition(const std::string& old, const std::string& key, const char* value) {
  std::string result;
  std::string head = key + "=";
  size_t start = 0;
  while (start < old.size()) {
    size_t end = old.find('\n', start);
    size_t next = end == std::string::npos ? old.size() : end + 1;
    if (old.compare(start, head.size(), head) != 0) {
      result.append(old, start, next - start);
      if (end == std::string::npos) result += '\n';
    }
    start = next;
  }
  result += head;
  result += value;
  result += '\n';
  return result;
}

// The folders of the default file are made as needed (0700); the folder of
// a file the user named must exist (ENOENT): a mistyped path is refused,
// not built.
bool make_parent_dirs(const std::string& path, bool explicit_file) {
  if (explicit_file) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return false;
    }
    return true;
  }
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    std::string dir = path.substr(0, slash);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

bool write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Writes `text` to a temporary file beside `path` and renames it over it.
bool replace_file(const std::string& path, const std::string& text, bool existed, mode_t mode) {
  std::string temp = path + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);  // created 0600
  if (fd < 0) return false;
  // Others may not write what our programs read (they would ignore it).
  bool ok = (!existed || fchmod(fd, mode & ~mode_t(022)) == 0) && write_all(fd, text) && fsync(fd) == 0;
  int saved = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok && rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    unlink(temp.c_str());
    errno = saved;
  }
  return ok;
}

}  // namespace

extern "C" TERNIX_EXPORT int property_get(const char* key, char* value, const char* default_value) {
  if (value == nullptr) return 0;
  int saved_errno = errno;
  size_t len;
  if (valid_key(key)) {
    ValueScanner scanner(key, strlen(key));
    if (read_property(key, &scanner)) {
      len = copy_cut(value, scanner.value(), scanner.value_length());
      errno = saved_errno;
      return static_cast<int>(len);
    }
  }
  const char* fallback = default_value != nullptr ? default_value : "";
  len = copy_cut(value, fallback, strlen(fallback));
  errno = saved_errno;
  return static_cast<int>(len);
}

extern "C" TERNIX_EXPORT int property_set(const char* key, const char* value) {
  if (!valid_key(key) || value == nullptr || strpbrk(value, "\n\r") != nullptr) {
    errno = EINVAL;
    return -1;
  }
  char path_buffer[PATH_MAX];
  bool explicit_file = false;
  if (!property_file_path(path_buffer, sizeof path_buffer, &explicit_file)) {
    errno = ENOENT;
    return -1;
  }
  std::string path = path_buffer;
  if (!make_parent_dirs(path, explicit_file)) return -1;
  // Setters of one file take turns: the lock is on its directory, which a
  // rename does not replace.
  std::string dir = path.substr(0, path.rfind('/') + 1);
  int dir_fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return -1;
  while (flock(dir_fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  std::string old;
  bool existed = false;
  mode_t mode = 0600;
  bool ok = read_whole_file(path.c_str(), &old, &existed, &mode) &&
            replace_file(path, replace_definition(old, key, value), existed, mode);
  int saved = errno;
  close(dir_fd);  // releases the lock
  if (!ok) {
    errno = saved;
    return -1;
  }
  return 0;
}
