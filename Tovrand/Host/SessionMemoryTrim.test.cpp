#include "Tovrand/Host/SessionMemoryTrim.h"

#include <gtest/gtest.h>

#include "TovrandKit/Runtime/ManualMainQueue.h"

namespace ombrel {
namespace {

using namespace std::chrono_literals;

class SessionMemoryTrimTest : public ::testing::Test {
 protected:
  ManualMainQueue queue_;
  int trims_ = 0;
  std::optional<SessionMemoryTrim> trim_{std::in_place, queue_, [this] { ++trims_; }};
};

TEST_F(SessionMemoryTrimTest, TrimsOnceSomeSecondsAfterASessionEnds) {
  trim_->sessionChanged(true);
  queue_.advance(1min);
  EXPECT_EQ(trims_, 0) << "nothing is trimmed while a session runs";
  trim_->sessionChanged(false);
  queue_.advance(1s);
  trim_->sessionChanged(false);  // the ended session's state settling
  queue_.advance(SessionMemoryTrim::kDelay - 1s - 1ms);
  EXPECT_EQ(trims_, 0);
  queue_.advance(1ms);
  EXPECT_EQ(trims_, 1);
  trim_->sessionChanged(false);
  queue_.advance(1min);
  EXPECT_EQ(trims_, 1) << "no session ended again";
}

TEST_F(SessionMemoryTrimTest, AQuickReconnectStillTrimsButAReplacementDoesNot) {
  trim_->sessionChanged(true);
  trim_->sessionChanged(true);
  queue_.advance(1min);
  EXPECT_EQ(trims_, 0) << "a replaced session is no end";
  trim_->sessionChanged(false);
  queue_.advance(1s);
  trim_->sessionChanged(true);
  queue_.advance(1s);
  trim_->sessionChanged(false);
  trim_->sessionChanged(true);
  queue_.advance(1min);
  EXPECT_EQ(trims_, 1) << "the sessions that ended within the delay share one trim";
  trim_->sessionChanged(false);
  queue_.advance(1min);
  EXPECT_EQ(trims_, 2);
}

TEST_F(SessionMemoryTrimTest, NothingRunsOnceItIsGone) {
  trim_->sessionChanged(true);
  trim_->sessionChanged(false);
  trim_.reset();
  queue_.advance(1min);
  EXPECT_EQ(trims_, 0);
}

}  // namespace
}  // namespace ombrel
