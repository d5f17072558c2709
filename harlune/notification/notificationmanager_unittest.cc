// The notification manager over the real libnotify back end, against a
// notification daemon stand-in (python3-dbusmock's notification_daemon
// template) on a session bus of the test's own. The daemon records the
// calls it gets; the test plays the user by making it send the
// daemon's signals.
#include "harlune/notification/notificationmanager.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr char kBusName[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
constexpr char kMockInterface[] = "org.freedesktop.DBus.Mock";

// Starts args[0] with the test's environment and returns its pid, or -1 on failure. There is no
// PATH search, so args[0] has to be a full path. A non-negative |stdout_fd| becomes the child's
// standard output; the caller still closes its own copy.
pid_t Spawn(const std::vector<std::string>& args, int stdout_fd) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void Stop(pid_t pid) {
  // A child that was not started has pid -1, and kill() with -1 would signal every process the
  // user may signal.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status;
  // Waits for the child to end, so that it is reaped and the next step of the teardown finds it
  // gone.
  waitpid(pid, &status, 0);
}

// One notification call the daemon received.
struct Call {
  std::string method;
  std::vector<GVariant*> args;
};

// Polls |done| for up to five seconds: the daemon's signals reach the
// process on the main loop's thread in their own time.
template <typename F>
bool Eventually(F done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Checks once more after the last sleep, so a condition met during it still counts.
  return done();
}

class NotificationManagerTest : public ::testing::Test {
 protected:
  // The steps depend on each other: the bus gives the address, the address leads the mock daemon
  // and this process to the same bus, and the manager is made once the daemon owns its name and
  // the loop is there to deliver its signals.
  static void SetUpTestSuite() {
    // Without the tools the suite is skipped, not failed: SetUp() reads the reason and skips each
    // test.
    if (access("/usr/bin/dbus-daemon", X_OK) != 0 ||
        std::system("/usr/bin/python3 -c 'import dbusmock' 2>/dev/null") != 0) {
      skip_reason_ = "needs dbus-daemon and python3-dbusmock (scripts/install-deps.sh)";
      return;
    }
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    // The bus prints its address to descriptor 1, which Spawn() makes the write end of the pipe.
    bus_pid_ = Spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"}, out[1]);
    // With this copy left open, the read below would not see the end of the pipe if the bus exits
    // without printing an address, and would block.
    close(out[1]);
    std::string address;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') address += c;
    close(out[0]);
    ASSERT_FALSE(address.empty());
    // Every D-Bus user of this process (libnotify included) takes the
    // session bus from here.
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
    daemon_pid_ = Spawn({"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon"}, quiet);
    close(quiet);
    connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(connection_, nullptr);
    // A started process is not yet a reachable service. The bus itself is asked whether the name
    // has an owner; a failed call leaves |owned| FALSE and is tried again.
    ASSERT_TRUE(Eventually([] {
      GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "NameHasOwner",
                                                    g_variant_new("(s)", kBusName), G_VARIANT_TYPE("(b)"),
                                                    G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      gboolean owned = FALSE;
      if (reply) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
      }
      return owned == TRUE;
    }));
    loop_ = g_main_loop_new(nullptr, FALSE);
    // The loop runs the default main context, on a thread of its own, so the tests can block in
    // Eventually() while signals are delivered.
    loop_thread_ = new std::thread([] { g_main_loop_run(loop_); });
    // The first call of the process, so it settles the back end; SetUp() gets this same manager
    // for each test.
    NotificationManager::getInstance(platform::CreateDesktopNotifications())->initialize();
  }

  static void TearDownTestSuite() {
    // The desktop's events run on the loop: it ends before the back end.
    if (loop_) {
      // The null checks cover a skipped suite, where none of this was created. Joining the thread
      // ensures no callback is still running when the manager is released.
      g_main_loop_quit(loop_);
      loop_thread_->join();
      delete loop_thread_;
      g_main_loop_unref(loop_);
    }
    NotificationManager::resetInstanceForTesting();
    if (connection_) g_object_unref(connection_);
    // The daemon goes before the bus it is connected to.
    Stop(daemon_pid_);
    Stop(bus_pid_);
  }

  void SetUp() override {
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
    manager_ = NotificationManager::getInstance();
    // The daemon outlives the single tests, so its log is emptied here; the call counts in a test
    // then cover that test alone.
    Mock("ClearCalls", g_variant_new("()"));
  }
  void TearDown() override {
    // The handler may refer to local variables of the test that just ended. |manager_| is null
    // when the test was skipped.
    if (manager_) manager_->setActivationHandler(nullptr);
  }

  // Calls the mock's control interface and waits for the answer. The call consumes the floating
  // |arguments|; the caller owns the reply, which is null on an error.
  static GVariant* Mock(const char* method, GVariant* arguments) {
    return g_dbus_connection_call_sync(connection_, kBusName, kPath, kMockInterface, method, arguments, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  }

  // The daemon's side: its signals as a user's click or a time-out makes
  // them.
  static void EmitClosed(int64_t id, uint32_t reason) {
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
    g_variant_builder_add(&args, "v", g_variant_new_uint32(static_cast<uint32_t>(id)));
    g_variant_builder_add(&args, "v", g_variant_new_uint32(reason));
    // EmitSignal takes the interface, the signal name, the signature and the boxed arguments. The
    // interface has the same name as the bus name. "uu" stands for the id and the reason, hence
    // the narrowing of |id| to 32 bits.
    g_variant_unref(Mock("EmitSignal", g_variant_new("(sssav)", kBusName, "NotificationClosed", "uu", &args)));
  }
  // |action| is the key sent with Notify: "default" for the body, "action-0", "action-1" and so on
  // for the buttons.
  static void EmitAction(int64_t id, const char* action) {
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
    g_variant_builder_add(&args, "v", g_variant_new_uint32(static_cast<uint32_t>(id)));
    g_variant_builder_add(&args, "v", g_variant_new_string(action));
    g_variant_unref(Mock("EmitSignal", g_variant_new("(sssav)", kBusName, "ActionInvoked", "us", &args)));
  }

  // The arguments of every call of |method| so far, each printed as
  // GVariant text.
  static std::vector<std::vector<std::string>> Calls(const char* method) {
    std::vector<std::vector<std::string>> calls;
    GVariant* reply = Mock("GetMethodCalls", g_variant_new("(s)", method));
    // A failed query looks like no calls at all, so a size check in the test reports it.
    if (!reply) return calls;
    GVariant* list = g_variant_get_child_value(reply, 0);
    for (gsize i = 0; i < g_variant_n_children(list); ++i) {
      GVariant* call = g_variant_get_child_value(list, i);
      // Each entry pairs a timestamp with the argument array, so child 1 holds the arguments. They
      // arrive boxed as variants and are unwrapped before printing.
      GVariant* args = g_variant_get_child_value(call, 1);
      std::vector<std::string> texts;
      for (gsize j = 0; j < g_variant_n_children(args); ++j) {
        GVariant* boxed = g_variant_get_child_value(args, j);
        GVariant* value = g_variant_get_variant(boxed);
        // Printed without type annotations: a string comes out in single quotes, as 'second', and
        // a uint32 as a bare number that compares equal to std::to_string() of the id.
        gchar* text = g_variant_print(value, FALSE);
        texts.push_back(text);
        g_free(text);
        g_variant_unref(value);
        g_variant_unref(boxed);
      }
      calls.push_back(texts);
      g_variant_unref(args);
      g_variant_unref(call);
    }
    g_variant_unref(list);
    g_variant_unref(reply);
    return calls;
  }

  static std::shared_ptr<Notification> Make(const std::string& id, bool replace) {
    auto notification = std::make_shared<Notification>(id);
    notification->title = "Kelvaron Connected";
    notification->caption = "Ready to start streaming";
    notification->replaceCurrent = replace;
    return notification;
  }

  // Shared by the whole suite. The initial values mean "not started", which the teardown relies
  // on.
  static inline std::string skip_reason_;
  static inline pid_t bus_pid_ = -1;
  static inline pid_t daemon_pid_ = -1;
  static inline GDBusConnection* connection_ = nullptr;
  static inline GMainLoop* loop_ = nullptr;
  static inline std::thread* loop_thread_ = nullptr;
  std::shared_ptr<NotificationManager> manager_;
};

TEST_F(NotificationManagerTest, ReplaceHidesTheShownOneAndDropKeepsIt) {
  auto first = Make("replace_case", true);
  manager_->show(first);
  ASSERT_TRUE(manager_->isShown("replace_case"));
  ASSERT_GT(first->toastId, 0);

  auto second = Make("replace_case", true);
  second->title = "second";
  manager_->show(second);
  // The first toast was closed and a new one opened, so the daemon gave out a new id.
  EXPECT_NE(second->toastId, first->toastId);
  auto dropped = Make("replace_case", false);
  dropped->title = "dropped";
  manager_->show(dropped);
  // The record was already there and replaceCurrent is false, so show() returned before the
  // desktop call and toastId keeps its initial 0.
  EXPECT_EQ(dropped->toastId, 0);

  const auto notify = Calls("Notify");
  ASSERT_EQ(notify.size(), 2u);
  // The indexes follow the arguments of Notify: 0 is the application name, 3 the summary, 4 the
  // body, 5 the actions and 6 the hints.
  EXPECT_EQ(notify[0][0], "'Kelvaron'") << "the application's name";
  EXPECT_EQ(notify[0][3], "'Kelvaron Connected'");
  EXPECT_EQ(notify[0][4], "'Ready to start streaming'");
  EXPECT_EQ(notify[1][3], "'second'");
  const auto closed = Calls("CloseNotification");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0][0], std::to_string(first->toastId));

  // The first one's closing belongs to it alone: the second stays shown.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(manager_->isShown("replace_case"));
  // The manager is shared by the suite, so records left here would still be there for the next
  // test.
  manager_->clearAll();
}

TEST_F(NotificationManagerTest, DismissalsByReason) {
  auto timed_out = Make("expires", false);
  auto dismissed = Make("dismissed", false);
  auto hidden = Make("hidden", false);
  for (auto& n : {timed_out, dismissed, hidden}) manager_->show(n);

  // Reason 1 is an expiry and 2 a dismissal by the user; the record stays after the first and goes
  // after the second.
  EmitClosed(timed_out->toastId, 1);
  EmitClosed(dismissed->toastId, 2);
  // Signals arrive in order: once the second is handled, so is the first.
  ASSERT_TRUE(Eventually([&] { return !manager_->isShown("dismissed"); }));
  EXPECT_TRUE(manager_->isShown("expires")) << "a timed-out notification still counts as shown";

  manager_->hide("hidden");
  manager_->hide("never-shown");
  // hide() leaves the record in place. It goes when the daemon answers CloseNotification with its
  // closed signal, which takes a moment.
  ASSERT_TRUE(Eventually([&] { return !manager_->isShown("hidden"); }));
  // The one call is for "hidden": the unknown id reached no desktop call, and the two closings
  // above were signals from the daemon, not requests to it.
  EXPECT_EQ(Calls("CloseNotification").size(), 1u);

  // Shown again with the same id while it waits in the list: a duplicate.
  auto again = Make("expires", false);
  manager_->show(again);
  EXPECT_EQ(again->toastId, 0);
  manager_->clearAll();
  EXPECT_FALSE(manager_->isShown("expires"));
}

TEST_F(NotificationManagerTest, ClicksRunTheirActionsAndForgetTheRecord) {
  // Atomic because the callbacks change the counters on the loop's thread while the test reads
  // them here.
  std::atomic<int> window_shown{0};
  manager_->setActivationHandler([&] { ++window_shown; });
  auto body = Make("body_click", false);
  manager_->show(body);
  EmitAction(body->toastId, "default");
  ASSERT_TRUE(Eventually([&] { return window_shown == 1; }));
  // A separate wait, since the handler runs the callback first and forgets the record afterwards.
  ASSERT_TRUE(Eventually([&] { return !manager_->isShown("body_click"); }));
  // Forgotten: the same id shows again.
  auto again = Make("body_click", false);
  manager_->show(again);
  EXPECT_GT(again->toastId, 0);

  std::atomic<int> accepted{0};
  std::atomic<int> declined{0};
  auto invitation = Make("pair_request", false);
  invitation->actions.emplace_back("Accept", [&] { ++accepted; });
  invitation->actions.emplace_back("Decline", [&] { ++declined; });
  invitation->onActivated = [&] { ++window_shown; };
  manager_->show(invitation);
  // The number is the position in |actions|: 1 is "Decline".
  EmitAction(invitation->toastId, "action-1");
  ASSERT_TRUE(Eventually([&] { return declined == 1; }));
  EXPECT_EQ(accepted, 0);
  // Still 1 from the body click: a button runs its own callback and not the notification's
  // |onActivated|.
  EXPECT_EQ(window_shown, 1);
  ASSERT_TRUE(Eventually([&] { return !manager_->isShown("pair_request"); }));

  const auto notify = Calls("Notify");
  // The first body, its repeat and the invitation make three; the invitation is at index 2.
  ASSERT_EQ(notify.size(), 3u);
  // The actions are a flat list of key and label pairs, with the body's "default" pair ahead of
  // the buttons.
  EXPECT_EQ(notify[2][5], "['default', 'default', 'action-0', 'Accept', 'action-1', 'Decline']");
  manager_->clearAll();
}

TEST_F(NotificationManagerTest, SilentAndImageReachTheDaemonAsHints) {
  auto plain = Make("plain", false);
  auto quiet = Make("quiet", false);
  quiet->silent = true;
  quiet->image = "/usr/share/kelvaron/img/icon-enabled.png";
  manager_->show(plain);
  manager_->show(quiet);
  const auto notify = Calls("Notify");
  ASSERT_EQ(notify.size(), 2u);
  // Hints that were not asked for are left out, not sent as false or empty.
  EXPECT_EQ(notify[0][6].find("suppress-sound"), std::string::npos);
  EXPECT_EQ(notify[0][6].find("image-path"), std::string::npos);
  EXPECT_NE(notify[1][6].find("'suppress-sound': <true>"), std::string::npos) << notify[1][6];
  EXPECT_NE(notify[1][6].find("'image-path': <'/usr/share/kelvaron/img/icon-enabled.png'>"), std::string::npos)
      << notify[1][6];
  manager_->clearAll();
  EXPECT_FALSE(manager_->isShown("plain"));
  EXPECT_FALSE(manager_->isShown("quiet"));
  // clearAll() closed both toasts, one call for each record.
  EXPECT_EQ(Calls("CloseNotification").size(), 2u);
}

}  // namespace
