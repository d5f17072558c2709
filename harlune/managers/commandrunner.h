#ifndef HARLUNE_MANAGERS_COMMANDRUNNER_H_
#define HARLUNE_MANAGERS_COMMANDRUNNER_H_

#include <string>
#include <vector>

// Starts the product's tools and the desktop's web browser for the page
// commands, the tray and the notifications: always an argument vector,
// never a line for a shell. Thread: any.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // |flags| as runCommand's (kSingleInstance, kRunAndWait).
  virtual void run(const std::vector<std::string>& command, int flags) = 0;
};

// The real one: runCommand.
class SystemCommandRunner : public CommandRunner {
 public:
  void run(const std::vector<std::string>& command, int flags) override;
};

// The program |name| of the installation folder |install_dir|; empty when
// the folder is unknown, so that no tool is looked up by search path.
std::string toolPath(const std::string& install_dir, const std::string& name);

// Opens |url| in the desktop's browser ("xdg-open" with the address as its
// one argument) when it is an http or https address; anything else (a
// file, a program's own scheme, text beginning with "-") is refused and
// logged. False when refused.
bool openExternalUrl(CommandRunner* runner, const std::string& url);

#endif  // HARLUNE_MANAGERS_COMMANDRUNNER_H_
