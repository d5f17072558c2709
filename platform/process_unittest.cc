#include "platform/process.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(ProcessTest, RunsArgumentVectorsWithoutAShell) {
  // A shell would expand this; as one argument it is printed as it stands.
  ProcessResult result = RunProcess({"echo", "$(id) ; *"});
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output, "$(id) ; *\n");
}

TEST(ProcessTest, FeedsInputAndReportsExitCodes) {
  ProcessResult cat = RunProcess({"cat"}, "line one\nline two\n");
  EXPECT_EQ(cat.output, "line one\nline two\n");
  EXPECT_EQ(RunProcess({"false"}).exit_code, 1);
  ProcessResult missing = RunProcess({"/nonexistent/program"});
  EXPECT_FALSE(missing.started);
}

TEST(ProcessTest, KillsAProgramThatOutlivesItsLimit) {
  ProcessResult result = RunProcess({"sleep", "30"}, {}, 50);
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.exit_code, -1);
}

}  // namespace
}  // namespace platform
