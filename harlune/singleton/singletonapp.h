#ifndef HARLUNE_SINGLETON_SINGLETONAPP_H_
#define HARLUNE_SINGLETON_SINGLETONAPP_H_

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/instancechannel.h"

typedef struct _GMainLoop GMainLoop;

// One desktop UI per user session. The first process runs the main loop;
// a later one forwards what its command line asked for (show the window in
// some mode, quit, a hardware-acceleration mode, a link) to the first and
// ends.
//
// Thread: the UI thread (the process's first), which runs the loop and
// every handler; quit may come from any thread. |mutex_| guards the
// handlers.
class ISingletonApp {
 public:
  virtual ~ISingletonApp() = default;

  // Returns when the program is to end.
  virtual void run(int argc, const char* const* argv) = 0;
  void setOnActivate(std::function<void(int)> handler);
  virtual void quit() = 0;
  // Whether this process is the session's first instance.
  virtual bool isFirstInstance() const = 0;
  // Calls the activation handler when one is set.
  void activate(int type);
  void setOnUrl(std::function<void(const std::string&)> handler);
  // Calls the URL handler with a copy when one is set.
  void openUrl(const std::string& url);

 protected:
  std::mutex mutex_;
  std::function<void(int)> onActivate_;
  std::function<void(const std::string&)> onUrl_;
};

// The Linux application object: a lock decides the first instance, a Unix
// socket in the user's runtime folder carries the later instances'
// requests, a GLib main loop is the message loop. SIGTERM and SIGINT end
// the loop as "quit" does.
class LinuxApp : public ISingletonApp {
 public:
  // Texts of the requests between instances.
  static constexpr char kActivate[] = "activate";
  static constexpr char kQuit[] = "quit";
  static constexpr char kHwa[] = "hwa";
  static constexpr char kUrl[] = "url";

  explicit LinuxApp(const std::string& id);
  ~LinuxApp() override;

  void run(int argc, const char* const* argv) override;
  void quit() override;
  bool isFirstInstance() const override { return firstInstance_; }

  // One request from a later instance.
  void handleRequest(const std::string& text);

 private:
  void forward(bool exit, int activation_type, const std::string& link);
  static int OnIncoming(int fd, unsigned int condition, void* data);

  std::unique_ptr<platform::InstanceChannel> channel_;
  bool firstInstance_ = true;
  GMainLoop* loop_ = nullptr;
  bool quitRequested_ = false;
};

// The process's application object for |id|: the one that still exists,
// or a new one. Start-up holds the only lasting reference.
std::shared_ptr<ISingletonApp> getSingletonApp(const std::string& id);

#endif  // HARLUNE_SINGLETON_SINGLETONAPP_H_
