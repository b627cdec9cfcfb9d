#include "engine/buffers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

using namespace engine;
using namespace std::chrono_literals;

namespace {

// Empties the kept buffers: each test starts from none.
void drain() {
  Buffer::setKeptFor(0ms);
  for (int i = 0; i < 200 && Buffer::keptBytes() > 0; ++i) std::this_thread::sleep_for(10ms);
  Buffer::setKeptFor(10s);
}

}  // namespace

TEST(Buffers, AHandedBackBufferServesTheNextTakeThatFitsIt) {
  drain();
  Buffer a = Buffer::take(3 << 20);
  ASSERT_TRUE(a);
  EXPECT_EQ(a.size(), size_t(3) << 20);
  EXPECT_GE(a.capacity(), size_t(3) << 20);
  std::memset(a.data(), 0x5a, a.size());  // all of it is writable
  char* mem = a.data();
  Buffer::give(std::move(a));
  EXPECT_GE(Buffer::keptBytes(), size_t(3) << 20);

  // Larger than anything kept: new memory, the kept one stays.
  Buffer big = Buffer::take(40 << 20);
  EXPECT_NE(big.data(), mem);
  // Smaller: the kept one, resized to what was asked.
  Buffer small = Buffer::take(1 << 20);
  EXPECT_EQ(small.data(), mem);
  EXPECT_EQ(small.size(), size_t(1) << 20);
  EXPECT_EQ(Buffer::keptBytes(), 0u);
  small.resize(small.capacity() + 1);  // never past the capacity
  EXPECT_EQ(small.size(), small.capacity());
  Buffer::give(std::move(big));
  Buffer::give(std::move(small));
  drain();
}

TEST(Buffers, KeptBuffersStayWithinTheirBoundAndLargerOnesWin) {
  drain();
  std::vector<Buffer> many;
  for (int i = 0; i < 12; ++i) many.push_back(Buffer::take(16 << 20));
  for (auto& b : many) Buffer::give(std::move(b));
  EXPECT_LE(Buffer::keptBytes(), Buffer::kKeptBytes);
  EXPECT_GE(Buffer::keptBytes(), Buffer::kKeptBytes - (16 << 20));

  // A larger buffer handed back replaces smaller kept ones rather than being dropped.
  Buffer large = Buffer::take(64 << 20);
  char* mem = large.data();
  Buffer::give(std::move(large));
  EXPECT_LE(Buffer::keptBytes(), Buffer::kKeptBytes);
  Buffer again = Buffer::take(64 << 20);
  EXPECT_EQ(again.data(), mem);
  drain();
}

TEST(Buffers, UnusedBuffersGoBackToTheSystemAfterTheIdleTime) {
  drain();
  Buffer::setKeptFor(200ms);
  Buffer::give(Buffer::take(8 << 20));
  EXPECT_GE(Buffer::keptBytes(), size_t(8) << 20);
  bool gone = false;
  for (int i = 0; i < 300 && !gone; ++i) {
    std::this_thread::sleep_for(10ms);
    gone = Buffer::keptBytes() == 0;
  }
  EXPECT_TRUE(gone) << "a buffer was kept past its idle time";
  Buffer::setKeptFor(10s);
}
