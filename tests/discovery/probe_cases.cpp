// Cases for the skip rule's test, built in a project of their own (never in this one): a suite
// whose set-up fails, a skip that says why, a skip that does not, and a plain pass.
#include <gtest/gtest.h>

class FailingSetUp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { FAIL() << "the peer of this suite could not be started"; }
};

TEST_F(FailingSetUp, Case) {}

TEST(Skips, WithReason) { GTEST_SKIP() << "needs a kernel feature that this machine lacks"; }

TEST(Skips, WithoutReason) { GTEST_SKIP(); }

TEST(Passes, Plainly) { EXPECT_EQ(1 + 1, 2); }
