// Large transfer buffers (read-ahead pieces, sending regions) kept for reuse.
//
// A fresh buffer of many MiB costs a page fault and a zeroed page for every 4 KiB when it is
// first written, more CPU than the copy that fills it (on a virtual machine whose host takes
// back free memory, several times more). Buffers handed back are kept for the next transfer,
// a bounded number and only while transfers keep using them: after a short idle time they are
// returned to the system.
#pragma once

#include <chrono>
#include <cstddef>
#include <utility>

namespace engine {

class Buffer {
 public:
  Buffer() = default;
  Buffer(Buffer&& o) noexcept { *this = std::move(o); }
  Buffer& operator=(Buffer&& o) noexcept;
  ~Buffer();

  // A buffer of at least n bytes with size() n, a kept one when one is large enough. Its
  // content is unspecified. Throws std::bad_alloc when no memory is left.
  static Buffer take(size_t n);
  // Hands the buffer back for reuse (or frees it when enough are kept already).
  static void give(Buffer b);

  char* data() const { return mem_; }
  size_t size() const { return len_; }
  size_t capacity() const { return cap_; }
  // Sets how many of the bytes are in use; at most capacity().
  void resize(size_t n);
  explicit operator bool() const { return mem_ != nullptr; }

  // What the kept buffers hold at most.
  static constexpr size_t kKeptBytes = 160 << 20;
  // How long an unused buffer is kept (10 s; tests shorten it).
  static void setKeptFor(std::chrono::milliseconds t);
  // Bytes currently kept for reuse.
  static size_t keptBytes();

 private:
  char* mem_ = nullptr;
  size_t cap_ = 0;
  size_t len_ = 0;
};

}  // namespace engine
