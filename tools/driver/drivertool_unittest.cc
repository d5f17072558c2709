#include "tools/driver/drivertool.h"

#include <cstdio>
#include <deque>
#include <string>

#include "gtest/gtest.h"

namespace kelvaron {
namespace {

// Answers the states it is given in turn (the last one for ever after) and
// records the actions taken.
class ScriptedBackend : public DriverBackend {
 public:
  explicit ScriptedBackend(std::deque<int> states) : states_(std::move(states)) {}
  int getDriverState(const std::string&) override {
    const int state = states_.front();
    if (states_.size() > 1) states_.pop_front();
    return state;
  }
  void install(const std::string&) override { actions += "install "; }
  void remove(const std::string&, const std::string& name) override { actions += "remove:" + name + " "; }
  std::string actions;

 private:
  std::deque<int> states_;
};

struct Captured {
  int code;
  std::string out, err;
};

Captured RunTool(const std::vector<std::string>& args, ScriptedBackend& backend) {
  char* out = nullptr;
  char* err = nullptr;
  size_t out_size = 0, err_size = 0;
  FILE* o = open_memstream(&out, &out_size);
  FILE* e = open_memstream(&err, &err_size);
  Captured c;
  c.code = runDriverTool(args, backend, o, e);
  std::fclose(o);
  std::fclose(e);
  c.out = out;
  c.err = err;
  free(out);
  free(err);
  return c;
}

TEST(DriverToolTest, ActionsStatesAndExitCodes) {
  struct Case {
    std::vector<std::string> args;
    std::deque<int> states;
    int code;
    const char* actions;
    const char* lastLine;
  } cases[] = {
      {{"ostrevan", "-i"}, {0, 1}, 1, "install ", "driver is INSTALLED"},
      {{"ostrevan", "-install-me"}, {1}, 1, "", "driver is INSTALLED"},
      {{"ostrevan", "--install", "/d"}, {2, 0, 1}, 1, "remove:tap0901xv install ", "driver is INSTALLED"},
      {{"ostrevan", "-i"}, {3, 0, 1}, 1, "remove:tap0901xv install ", "driver is INSTALLED"},
      // An action that changes nothing ends the install.
      {{"ostrevan", "-i"}, {0}, -1, "install ", "state is the same after taking action, erroring out"},
      {{"ostrevan", "-i"}, {2}, -1, "remove:tap0901xv ", "state is the same after taking action, erroring out"},
      {{"ostrevan", "-c"}, {0}, 0, "", "not installed"},
      {{"ostrevan", "--check", "/d"}, {3}, 3, "", "multple installed"},
      {{"ostrevan", "-u", "/d", "tap0901"}, {1}, 0, "remove:tap0901 ", "removing driver"},
  };
  for (const Case& c : cases) {
    ScriptedBackend backend(c.states);
    const Captured got = RunTool(c.args, backend);
    EXPECT_EQ(got.code, c.code) << c.args[1];
    EXPECT_EQ(backend.actions, c.actions) << c.args[1];
    std::string out = got.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    EXPECT_EQ(out.substr(out.rfind('\n') + 1), c.lastLine) << c.args[1];
    EXPECT_TRUE(got.err.empty()) << c.args[1];
  }
}

TEST(DriverToolTest, UnknownOrMissingActionShowsUsage) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"/usr/bin/ostrevan"}, std::vector<std::string>{"/usr/bin/ostrevan", "-x"}}) {
    ScriptedBackend backend({1});
    const Captured got = RunTool(args, backend);
    EXPECT_EQ(got.code, -1);
    EXPECT_TRUE(got.out.empty());
    EXPECT_EQ(got.err.rfind("ostrevan v16.9.0.13883\nUsage : ostrevan action\nActions:\n", 0), 0u) << got.err;
  }
}

// The kernel's module as the driver: a device node and the loaded module
// read as installed; either missing as not installed.
TEST(DriverToolTest, TunModuleStates) {
  EXPECT_EQ(TunModuleBackend("/dev/null", "/").getDriverState(""), DriverBackend::kInstalled);
  EXPECT_EQ(TunModuleBackend("/nonexistent", "/").getDriverState(""), DriverBackend::kNotInstalled);
  EXPECT_EQ(TunModuleBackend("/dev/null", "/nonexistent").getDriverState(""), DriverBackend::kNotInstalled);
  EXPECT_EQ(TunModuleBackend("/etc/hostname", "/").getDriverState(""), DriverBackend::kNotInstalled);
}

}  // namespace
}  // namespace kelvaron
