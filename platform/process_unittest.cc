#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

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
  // A program that never reads its input: feeding it must not end us.
  EXPECT_EQ(RunProcess({"true"}, std::string(1 << 20, 'x')).exit_code, 0);
  ProcessResult missing = RunProcess({"/nonexistent/program"});
  EXPECT_FALSE(missing.started);
}

TEST(ProcessTest, ProgramsAreFoundOnlyInTheSystemFolders) {
  // A folder early in PATH holding a program named like a system tool.
  char folder[] = "/tmp/kelvaron_path_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string fake = std::string(folder) + "/id";
  {
    FILE* file = fopen(fake.c_str(), "w");
    ASSERT_NE(file, nullptr);
    fputs("#!/bin/sh\necho planted\n", file);
    fclose(file);
  }
  chmod(fake.c_str(), 0755);
  const char* old_path = getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  setenv("PATH", (std::string(folder) + ":" + saved).c_str(), 1);
  ProcessResult result = RunProcess({"id", "-u"});
  setenv("PATH", saved.c_str(), 1);
  unlink(fake.c_str());
  rmdir(folder);
  EXPECT_EQ(result.output, std::to_string(geteuid()) + "\n");
}

// Done when the program ends, whatever it left running with its output.
TEST(ProcessTest, EndsWithTheProgramNotItsOutput) {
  ProcessResult result = RunProcess({"sh", "-c", "sleep 60 & echo $!; exit 3"}, {}, 30000);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 3);
  ASSERT_FALSE(result.output.empty());
  kill(std::stoi(result.output), SIGKILL);
}

TEST(ProcessTest, KillsAProgramThatOutlivesItsLimit) {
  ProcessResult result = RunProcess({"sleep", "30"}, {}, 50);
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.exit_code, -1);
}

}  // namespace
}  // namespace platform
