/*
 * Checks that several front ends share one question: the first answer is delivered once, the
 * others are closed, and late answers have no effect. Front ends are doubles that the tests answer
 * by hand, and everything runs synchronously, so results can be checked right after each call.
 */
#include "Tovrand/Pairing/SharedApprovalPrompt.h"

#include <gtest/gtest.h>

#include "Tovrand/Pairing/Testing/ManualApprovalPrompt.h"

namespace ombrel {
namespace {

// Joins two front ends before any question. The Answer captures this, so a Fixture must stay where
// it was built while a question is open.
struct Fixture {
  std::shared_ptr<SharedApprovalPrompt> shared = std::make_shared<SharedApprovalPrompt>();
  std::shared_ptr<ManualApprovalPrompt> terminal = std::make_shared<ManualApprovalPrompt>();
  std::shared_ptr<ManualApprovalPrompt> dialog = std::make_shared<ManualApprovalPrompt>();
  std::vector<bool> answers;

  Fixture() {
    shared->addFrontEnd(terminal);
    shared->addFrontEnd(dialog);
  }
  void ask(const std::string& name) {
    shared->ask(name, [this](bool approved) { answers.push_back(approved); });
  }
};

TEST(SharedApprovalPrompt, TheFirstAnswerFromAnyFrontEndWinsAndClosesTheOthers) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> answerFirst;
    // Must change nothing, whether it comes through a front end or through answer, which returns
    // false once the question is closed.
    std::function<void(Fixture&)> answerLater;
    bool expected;
  };
  const Case cases[] = {
      {"terminal allows, dialog denies later", [](Fixture& f) { f.terminal->allow(); },
       [](Fixture& f) { f.dialog->deny(); }, true},
      {"dialog denies, terminal allows later", [](Fixture& f) { f.dialog->deny(); },
       [](Fixture& f) { f.terminal->allow(); }, false},
      {"control socket allows, terminal denies later",
       [](Fixture& f) { EXPECT_TRUE(f.shared->answer(true)); },
       [](Fixture& f) { f.terminal->deny(); }, true},
      {"terminal denies, control socket allows later", [](Fixture& f) { f.terminal->deny(); },
       [](Fixture& f) { EXPECT_FALSE(f.shared->answer(true)); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so answers starts empty and its single entry comes from this case.
    Fixture f;
    f.ask("Ada’s Phone");
    EXPECT_EQ(f.terminal->questions, std::vector<std::string>{"Ada’s Phone"});
    EXPECT_EQ(f.dialog->questions, std::vector<std::string>{"Ada’s Phone"});
    EXPECT_EQ(f.shared->asking(), "Ada’s Phone");
    c.answerFirst(f);
    c.answerLater(f);
    EXPECT_EQ(f.answers, std::vector<bool>{c.expected});
    EXPECT_FALSE(f.shared->asking());
    EXPECT_FALSE(f.terminal->open);
    EXPECT_FALSE(f.dialog->open);
  }
}

// Keeps every question's answer, as a front end whose window outlives its question might.
class KeepingPrompt final : public ApprovalPrompt {
 public:
  void ask(const std::string&, Answer answer) override { answers.push_back(std::move(answer)); }
  void close() override {}
  std::vector<Answer> answers;
};

TEST(SharedApprovalPrompt, AnAnswerToAnEarlierQuestionDoesNotAnswerTheNextOne) {
  auto shared = std::make_shared<SharedApprovalPrompt>();
  auto keeping = std::make_shared<KeepingPrompt>();
  shared->addFrontEnd(keeping);
  std::vector<std::string> answered;
  shared->ask("First", [&](bool) { answered.push_back("First"); });
  shared->close();  // the controller's time limit
  shared->ask("Second", [&](bool) { answered.push_back("Second"); });
  ASSERT_EQ(keeping->answers.size(), 2u);
  // Ids count up from 1, so this callback carries 1 while the open question is 2. answered sees
  // the mismatch and returns, leaving the second question open.
  keeping->answers[0](true);
  EXPECT_TRUE(answered.empty());
  EXPECT_EQ(shared->asking(), "Second");
  // This one carries the current id, so it is the answer that gets through.
  keeping->answers[1](false);
  EXPECT_EQ(answered, std::vector<std::string>{"Second"});
}

TEST(SharedApprovalPrompt, AFrontEndThatJoinsDuringAQuestionIsAskedIt) {
  Fixture f;
  f.ask("Ada’s Phone");
  auto late = std::make_shared<ManualApprovalPrompt>();
  // With a question open, addFrontEnd asks the newcomer at once. From then on it is an equal: its
  // denial settles the question and closes the front ends that were there first.
  f.shared->addFrontEnd(late);
  EXPECT_EQ(late->questions, std::vector<std::string>{"Ada’s Phone"});
  late->deny();
  EXPECT_EQ(f.answers, std::vector<bool>{false});
  EXPECT_FALSE(f.terminal->open);
}

}  // namespace
}  // namespace ombrel
