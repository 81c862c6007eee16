/*
 * Drives a sign-in session with a queue advanced by hand and a fake browser. The fixture's run()
 * collects results, openedState() reads the state out of the last page opened, and callback()
 * builds the reply that matches it. Results show up only after the queue has run, so tests can
 * look at the session between the end of a run and its completion. After every test the log is
 * searched for the token.
 */
#include "Tovrand/SignIn/AppleWebSignInSession.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TovrandKit/Runtime/Log.h"
#include "TovrandKit/Runtime/ManualMainQueue.h"

namespace ombrel {
namespace {

using Failure = AppleWebSignIn::Failure;
using Result = AppleWebSignInSession::Result;

// TearDown searches the log for the word SECRET, so the token has to contain it for that check to
// mean anything.
constexpr const char* kToken = "eyJ.SECRET-IDENTITY-TOKEN.sig";

// The token of a run that signed in, or why it did not.
std::expected<std::string, Failure> tokenOf(const Result& result) {
  if (!result) return std::unexpected(result.error());
  return result->identityToken;
}

// Records the pages it is asked to open; `onOpen` stands in for the browser.
class TestUrlOpener final : public UrlOpener {
 public:
  // Shared between the test and the opener, because the session owns the opener and the test still
  // has to steer and inspect it.
  struct Shared {
    std::vector<std::string> opened;
    // What open returns; false plays a browser that could not be started.
    bool starts = true;
    std::function<void(const std::string&)> onOpen;
  };
  explicit TestUrlOpener(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  bool open(const std::string& url) override {
    shared_->opened.push_back(url);
    // Runs before open returns, so a test can deliver a callback while the session is still inside
    // run.
    if (shared_->onOpen) shared_->onOpen(url);
    return shared_->starts;
  }

 private:
  std::shared_ptr<Shared> shared_;
};

class AppleWebSignInSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink captures this fixture, so TearDown has to put the previous one back before the
    // fixture is destroyed.
    previousSink_ = Log::setSink([this](const LogRecord& record) { logged_.push_back(record); });
    session_ =
        std::make_unique<AppleWebSignInSession>(queue_, std::make_unique<TestUrlOpener>(browser_));
  }
  void TearDown() override {
    Log::setSink(previousSink_);
    for (const auto& record : logged_) {
      EXPECT_EQ(record.message.find("SECRET"), std::string::npos) << record.message;
    }
  }

  // Starts a run whose results land in the returned list.
  std::shared_ptr<std::vector<Result>> run() {
    // Owned by the completion as well as by the test, since the completion may run late or not at
    // all.
    auto results = std::make_shared<std::vector<Result>>();
    session_->run([results](Result result) { results->push_back(std::move(result)); });
    return results;
  }
  // The state of the page last opened.
  std::string openedState() const {
    // The authorization page carries the state as a query parameter too, so the callback parser
    // can read it from there. Empty until a page has been opened.
    return browser_->opened.empty() ? std::string()
                                    : callbackState(browser_->opened.back()).value();
  }
  // `rest` is appended straight after the state, so further parameters must bring their own "&".
  std::string callback(const std::string& rest) const {
    return "ombrel-mac://auth?state=" + openedState() + rest;
  }
  std::size_t loggedContaining(const std::string& text) const {
    std::size_t n = 0;
    // The comparison adds 1 for a record that contains the text and 0 otherwise; repeats within
    // one record count once.
    for (const auto& record : logged_) n += record.message.find(text) != std::string::npos;
    return n;
  }

  // Declared before the session, which keeps a reference to the queue, so that the session is
  // destroyed first.
  ManualMainQueue queue_;
  std::shared_ptr<TestUrlOpener::Shared> browser_ = std::make_shared<TestUrlOpener::Shared>();
  std::unique_ptr<AppleWebSignInSession> session_;
  std::vector<LogRecord> logged_;
  Log::Sink previousSink_;
};

TEST_F(AppleWebSignInSessionTest, OpensTheAuthorizationPageAndReturnsTheCallbacksTokenAndNonce) {
  auto results = run();
  ASSERT_EQ(browser_->opened.size(), 1u);
  auto state = openedState();
  EXPECT_TRUE(session_->isWaiting());

  EXPECT_TRUE(session_->deliverCallback(callback(std::string("&id_token=") + kToken)));
  EXPECT_FALSE(session_->isWaiting());
  EXPECT_TRUE(results->empty()) << "the completion waits for the queue";
  queue_.runUntilIdle();
  ASSERT_EQ(results->size(), 1u);
  ASSERT_TRUE(results->front());
  EXPECT_EQ(results->front()->identityToken, kToken);
  // The page was asked for the digest of the very nonce handed back, which went nowhere else.
  auto nonce = results->front()->nonce;
  // Rebuilding the address from the state and the returned nonce must give the same page, while
  // the nonce itself must not appear in it.
  EXPECT_EQ(browser_->opened[0], AppleWebSignIn(state, nonce).authorizeURL());
  EXPECT_EQ(browser_->opened[0].find(nonce), std::string::npos);
  EXPECT_EQ(loggedContaining(nonce), 0u);
}

TEST_F(AppleWebSignInSessionTest, TheCallbacksFailureEndsTheRun) {
  struct Case {
    std::string rest;
    Failure expected;
  };
  // An error outranks a token in the same callback, and an empty token counts as a missing one.
  std::vector<Case> cases{
      {"&error=user_cancelled_authorize&id_token=t", Failure::cancelled()},
      {"&error=invalid_request", Failure::apple("invalid_request")},
      {"&id_token=", Failure::missingToken()},
      {"", Failure::missingToken()},
  };
  for (const auto& c : cases) {
    auto results = run();
    // Returns true although the sign-in failed, because the callback did complete the run.
    EXPECT_TRUE(session_->deliverCallback(callback(c.rest))) << c.rest;
    queue_.runUntilIdle();
    ASSERT_EQ(results->size(), 1u) << c.rest;
    EXPECT_EQ(tokenOf(results->front()), std::unexpected(c.expected)) << c.rest;
  }
}

TEST_F(AppleWebSignInSessionTest, CallbacksThatMatchNoWaitingRunAreIgnoredAndLogged) {
  EXPECT_FALSE(
      session_->deliverCallback(std::string("ombrel-mac://auth?state=X&id_token=") + kToken));
  EXPECT_EQ(loggedContaining("no sign-in is waiting"), 1u);

  auto results = run();
  std::string token = std::string("&id_token=") + kToken;
  // The first four have the callback's address but a foreign, absent, valueless or doubled state,
  // where the right one in second place does not help. The last three are not sign-in callbacks at
  // all. The log counts of 4 and 3 below follow from this split.
  std::vector<std::string> ignored{
      "ombrel-mac://auth?state=" + AppleWebSignIn::newState() + token,
      "ombrel-mac://auth?id_token=" + std::string(kToken),
      "ombrel-mac://auth?state&id_token=" + std::string(kToken),
      "ombrel-mac://auth?state=" + AppleWebSignIn::newState() + "&state=" + openedState() + token,
      "https://api.ombrel.app/v1/auth/apple/callback?state=" + openedState() + token,
      "ombrel://pair?state=" + openedState() + token,
      "not a URL at all " + token,
  };
  for (const auto& url : ignored) EXPECT_FALSE(session_->deliverCallback(url)) << url;
  queue_.runUntilIdle();
  EXPECT_TRUE(results->empty());
  EXPECT_TRUE(session_->isWaiting());
  EXPECT_EQ(loggedContaining("matches no waiting sign-in"), 4u);
  EXPECT_EQ(loggedContaining("not a sign-in callback"), 3u);

  // The ignored URLs left the run as it was, so the right callback still completes it.
  EXPECT_TRUE(session_->deliverCallback(callback(token)));
  queue_.runUntilIdle();
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ(tokenOf(results->front()), kToken);
}

TEST_F(AppleWebSignInSessionTest, OfTwoCallbacksForOneRunTheFirstWins) {
  auto results = run();
  auto first = callback("&error=user_cancelled_authorize");
  auto second = callback(std::string("&id_token=") + kToken);
  EXPECT_TRUE(session_->deliverCallback(first));
  // The first callback clears the waiting run at once, before the queue has run, so the second
  // finds none although its state is right.
  EXPECT_FALSE(session_->deliverCallback(second));
  queue_.runUntilIdle();
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ(tokenOf(results->front()), std::unexpected(Failure::cancelled()));
  EXPECT_EQ(loggedContaining("no sign-in is waiting"), 1u);
}

TEST_F(AppleWebSignInSessionTest, ANewRunEndsTheWaitingOneAsCancelledWithAStateOfItsOwn) {
  auto firstResults = run();
  auto firstState = openedState();
  auto secondResults = run();
  auto secondState = openedState();
  EXPECT_NE(firstState, secondState);
  // The second run() has already queued the first run's cancellation; it only needs the queue to
  // turn.
  queue_.runUntilIdle();
  ASSERT_EQ(firstResults->size(), 1u);
  EXPECT_EQ(tokenOf(firstResults->front()), std::unexpected(Failure::cancelled()));

  // A late answer to the first page carries a state that is no longer accepted, and it leaves the
  // second run waiting.
  EXPECT_FALSE(session_->deliverCallback("ombrel-mac://auth?state=" + firstState + "&id_token=a"));
  EXPECT_TRUE(session_->deliverCallback("ombrel-mac://auth?state=" + secondState + "&id_token=b"));
  queue_.runUntilIdle();
  EXPECT_EQ(firstResults->size(), 1u);
  ASSERT_EQ(secondResults->size(), 1u);
  EXPECT_EQ(tokenOf(secondResults->front()), "b");
}

TEST_F(AppleWebSignInSessionTest, CancelEndsTheWaitingRunOnly) {
  // With nothing waiting this does nothing, and neither does the second of the two calls below, so
  // one result arrives in all.
  session_->cancel();
  auto results = run();
  auto state = openedState();
  session_->cancel();
  session_->cancel();
  queue_.runUntilIdle();
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ(tokenOf(results->front()), std::unexpected(Failure::cancelled()));
  // The state was right for the cancelled run, but a finished run cannot be revived.
  EXPECT_FALSE(session_->deliverCallback("ombrel-mac://auth?state=" + state + "&id_token=t"));
  queue_.runUntilIdle();
  EXPECT_EQ(results->size(), 1u);
}

TEST_F(AppleWebSignInSessionTest, TenMinutesWithoutACallbackEndCancelledAndOnlyTheirOwnRun) {
  auto first = run();
  // The first run would time out at minute 10. The second starts at minute 9 and so is due at
  // minute 19.
  queue_.advance(std::chrono::minutes(9));
  auto second = run();
  queue_.advance(std::chrono::minutes(2));
  // At minute 11 the single result is the cancellation from being replaced; the first run's timer
  // has added nothing.
  EXPECT_EQ(first->size(), 1u);
  EXPECT_TRUE(second->empty()) << "the first run's timer ended the second";
  EXPECT_TRUE(session_->isWaiting());

  // Goes to one millisecond before minute 19, so the next step shows that the run ends exactly on
  // its deadline.
  queue_.advance(std::chrono::minutes(8) - std::chrono::milliseconds(1));
  EXPECT_TRUE(second->empty());
  queue_.advance(std::chrono::milliseconds(1));
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ(tokenOf(second->front()), std::unexpected(Failure::cancelled()));
  EXPECT_FALSE(session_->isWaiting());
}

TEST_F(AppleWebSignInSessionTest, ABrowserThatCannotStartEndsTheRunAsMissingToken) {
  browser_->starts = false;
  auto results = run();
  // The run is already over when run() returns; only its completion still waits for the queue.
  EXPECT_FALSE(session_->isWaiting());
  queue_.runUntilIdle();
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ(tokenOf(results->front()), std::unexpected(Failure::missingToken()));
  EXPECT_FALSE(session_->deliverCallback(callback("&id_token=t")));
  // Passing the deadline adds no second result, since ending the run also cancelled its timer.
  queue_.advance(AppleWebSignInSession::kCallbackTimeout);
  EXPECT_EQ(results->size(), 1u);
}

TEST_F(AppleWebSignInSessionTest, ACallbackDeliveredWhileTheBrowserStartsCounts) {
  browser_->onOpen = [this](const std::string&) {
    EXPECT_TRUE(session_->deliverCallback(callback("&id_token=early")));
  };
  // The opener reports failure after the callback has come in, and the token must still win over
  // missingToken.
  browser_->starts = false;
  auto results = run();
  queue_.runUntilIdle();
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ(tokenOf(results->front()), "early");
}

TEST_F(AppleWebSignInSessionTest, ACompletionMayStartTheNextRun) {
  auto results = std::make_shared<std::vector<Result>>();
  // The completion calls run() again from inside the queue. That works because the finished run
  // was cleared before its completion was posted.
  session_->run([this, results](Result result) {
    results->push_back(std::move(result));
    session_->run([results](Result again) { results->push_back(std::move(again)); });
  });
  session_->cancel();
  queue_.runUntilIdle();
  EXPECT_EQ(browser_->opened.size(), 2u);
  EXPECT_TRUE(session_->isWaiting());
  // The state now comes from the second page, so this answers the run that the completion started.
  EXPECT_TRUE(session_->deliverCallback(callback("&id_token=t")));
  queue_.runUntilIdle();
  ASSERT_EQ(results->size(), 2u);
  EXPECT_EQ(tokenOf(results->back()), "t");
}

TEST_F(AppleWebSignInSessionTest, NothingIsReportedOnceTheSessionIsGone) {
  auto delivered = run();
  // Leaves one completion posted but not yet run. The next run then waits on its timer, so the
  // session goes away with both kinds of task pending.
  EXPECT_TRUE(session_->deliverCallback(callback("&id_token=t")));
  auto waiting = run();
  session_.reset();
  // Twice the timeout runs the posted completion and passes the deadline of the waiting run;
  // neither may report.
  queue_.advance(AppleWebSignInSession::kCallbackTimeout * 2);
  EXPECT_TRUE(delivered->empty());
  EXPECT_TRUE(waiting->empty());
}

TEST_F(AppleWebSignInSessionTest, DeveloperEndpointsShapeTheOpenedPage) {
  AppleWebSignIn::Endpoints dev{"http://127.0.0.1:9/dev/authorize", "http://127.0.0.1:9/cb"};
  // Replaces the fixture's session but keeps its queue and browser record, so the helpers work
  // unchanged.
  session_ = std::make_unique<AppleWebSignInSession>(
      queue_, std::make_unique<TestUrlOpener>(browser_), dev);
  auto results = run();
  ASSERT_EQ(browser_->opened.size(), 1u);
  auto opened = browser_->opened[0];
  // The callback keeps the app's own scheme even though the developer endpoints name another
  // return address.
  EXPECT_TRUE(session_->deliverCallback(callback("&id_token=t")));
  queue_.runUntilIdle();
  ASSERT_EQ(results->size(), 1u);
  ASSERT_TRUE(results->front());
  EXPECT_EQ(opened, AppleWebSignIn(openedState(), results->front()->nonce, dev).authorizeURL());
  EXPECT_TRUE(opened.starts_with("http://127.0.0.1:9/dev/authorize?client_id="));
}

}  // namespace
}  // namespace ombrel
