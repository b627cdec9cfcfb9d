#include "testbed/shaper/delay_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace testbed::shaper {
namespace {

using namespace std::chrono_literals;
using T = DelayLine::Clock::time_point;

// Every packet comes out once, unchanged, in the order it went in, and none before it is due;
// pushes and pops interleave as the shaper's two threads do.
TEST(DelayLine, ReleasesEveryPacketInOrderOnlyOnceDue) {
  struct Case {
    const char* name;
    std::vector<int> pushAtMs;  // one packet per entry, non-decreasing
    int delayMs;
  };
  const Case cases[] = {
      {"one", {0}, 20},
      {"burst at one instant", {5, 5, 5, 5, 5}, 20},
      {"spread wider than the delay", {0, 3, 30, 31, 100, 250}, 20},
      {"no delay", {0, 0, 1, 2}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DelayLine line(std::chrono::milliseconds(c.delayMs), 1 << 20);
    const T t0{};
    std::vector<std::string> out;
    std::vector<int> outAtMs;
    size_t next = 0;
    // Time moves 1 ms a step; bounded by the last push plus the delay plus one.
    for (int ms = 0; ms <= c.pushAtMs.back() + c.delayMs + 1; ++ms) {
      const T now = t0 + std::chrono::milliseconds(ms);
      while (next < c.pushAtMs.size() && c.pushAtMs[next] == ms) {
        ASSERT_TRUE(line.push("packet " + std::to_string(next) + std::string(next * 100, 'x'), now));
        ++next;
      }
      while (auto p = line.pop(now)) {
        out.push_back(*p);
        outAtMs.push_back(ms);
      }
    }
    ASSERT_EQ(out.size(), c.pushAtMs.size());
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i], "packet " + std::to_string(i) + std::string(i * 100, 'x'));
      EXPECT_EQ(outAtMs[i], c.pushAtMs[i] + c.delayMs) << "packet " << i;
    }
    EXPECT_EQ(line.bytes(), 0u);
    EXPECT_FALSE(line.nextDue());
  }
}

// A packet that would overfill the line is dropped and counted; room made by releasing lets
// the next one in.
TEST(DelayLine, DropsWhatDoesNotFit) {
  DelayLine line(10ms, 250);
  const T t0{};
  EXPECT_TRUE(line.push(std::string(100, 'a'), t0));
  EXPECT_TRUE(line.push(std::string(100, 'b'), t0));
  EXPECT_FALSE(line.push(std::string(100, 'c'), t0));
  EXPECT_TRUE(line.push(std::string(50, 'd'), t0));
  EXPECT_EQ(line.dropped(), 1u);
  EXPECT_EQ(line.bytes(), 250u);
  EXPECT_FALSE(line.pop(t0 + 9ms));
  EXPECT_EQ(line.pop(t0 + 10ms), std::string(100, 'a'));
  EXPECT_TRUE(line.push(std::string(100, 'e'), t0 + 10ms));
  EXPECT_EQ(line.pop(t0 + 10ms), std::string(100, 'b'));
  EXPECT_EQ(line.pop(t0 + 10ms), std::string(50, 'd'));
  EXPECT_FALSE(line.pop(t0 + 19ms));
  EXPECT_EQ(line.pop(t0 + 20ms), std::string(100, 'e'));
}

}  // namespace
}  // namespace testbed::shaper
