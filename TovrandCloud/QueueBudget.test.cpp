#include "TovrandCloud/QueueBudget.h"

#include <gtest/gtest.h>

namespace ombrel::cloud {
namespace {

TEST(QueueBudget, PastTheLimitNamesTheLargestQueuesUntilTheRestFits) {
  QueueBudget budget(100);
  auto small = budget.enroll();
  auto large = budget.enroll();
  auto middle = budget.enroll();
  auto alsoMiddle = budget.enroll();
  budget.add(small, 10);
  budget.add(large, 50);
  budget.add(middle, 30);
  EXPECT_TRUE(budget.overflow().empty());
  budget.add(alsoMiddle, 30);  // 120 in all
  EXPECT_EQ(budget.overflow(), std::vector<QueueBudget::Id>{large});
  budget.add(small, 40);  // 160: the two largest go, of the equal ones the older
  EXPECT_EQ(budget.overflow(), (std::vector<QueueBudget::Id>{small, large}));

  // Written out or gone, bytes leave the budget.
  budget.remove(small, 40);
  budget.leave(large);
  EXPECT_EQ(budget.total(), 70u);
  EXPECT_TRUE(budget.overflow().empty());
}

}  // namespace
}  // namespace ombrel::cloud
