// android::base's string helpers.
#include <string>
#include <string_view>
#include <vector>

#include "platform/android_base.h"

namespace android {
namespace base {

// Every delimiter character ends a piece; empty pieces stay, so n
// delimiters always give n + 1 pieces. No delimiters: the whole string.
std::vector<std::string> Split(const std::string& s, const std::string& delimiters) {
  std::vector<std::string> pieces;
  if (delimiters.empty()) {
    pieces.push_back(s);
    return pieces;
  }
  size_t start = 0;
  while (true) {
    size_t end = s.find_first_of(delimiters, start);
    if (end == std::string::npos) {
      pieces.emplace_back(s, start);
      return pieces;
    }
    pieces.emplace_back(s, start, end - start);
    start = end + 1;
  }
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace base
}  // namespace android
