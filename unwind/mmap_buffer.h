// A growable array of plain records in anonymous memory of its own, for
// the unwind tables: they are built while heap events are being delivered,
// so they never come from the heap they describe. Not thread-safe; no lock.
#ifndef TERNIX_UNWIND_MMAP_BUFFER_H
#define TERNIX_UNWIND_MMAP_BUFFER_H

#include <stddef.h>
#include <string.h>
#include <sys/mman.h>

#include <type_traits>

namespace unwind {

// Maps `bytes` of zeroed read-write memory; null on failure.
inline void* map_zeroed(size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

template <typename T>
class MmapBuffer {
  static_assert(std::is_trivially_copyable_v<T>, "plain records only");

 public:
  MmapBuffer() = default;
  ~MmapBuffer() { release(); }
  MmapBuffer(const MmapBuffer&) = delete;
  MmapBuffer& operator=(const MmapBuffer&) = delete;

  // False when memory ran out (the element is not added).
  bool push(const T& value) {
    if (size_ == capacity_ && !grow()) return false;
    data_[size_++] = value;
    return true;
  }
  T* data() { return data_; }
  const T* data() const { return data_; }
  size_t size() const { return size_; }
  T& back() { return data_[size_ - 1]; }
  void clear() { size_ = 0; }
  void release() {
    if (data_ != nullptr) munmap(data_, capacity_ * sizeof(T));
    data_ = nullptr;
    size_ = capacity_ = 0;
  }

 private:
  bool grow() {
    const size_t capacity = capacity_ == 0 ? 4096 / sizeof(T) + 1 : capacity_ * 2;
    T* data = static_cast<T*>(map_zeroed(capacity * sizeof(T)));
    if (data == nullptr) return false;
    if (size_ > 0) memcpy(data, data_, size_ * sizeof(T));
    if (data_ != nullptr) munmap(data_, capacity_ * sizeof(T));
    data_ = data;
    capacity_ = capacity;
    return true;
  }
  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace unwind

#endif  // TERNIX_UNWIND_MMAP_BUFFER_H
