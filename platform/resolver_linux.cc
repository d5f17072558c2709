#include "platform/resolver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/process.h"
#include "rtc/logging.h"

namespace platform {

namespace {

constexpr int kCommandTimeoutMs = 5000;

bool RunResolvectl(const std::vector<std::string>& argv) {
  ProcessResult result = RunProcess(argv, {}, kCommandTimeoutMs);
  if (result.started && !result.timed_out && result.exit_code == 0) return true;
  std::string text;
  for (const auto& arg : argv) text += (text.empty() ? "" : " ") + arg;
  RTC_LOG(LS_ERROR) << "Resolver command failed (" << (result.started ? result.exit_code : -1) << "): " << text
                    << ": " << result.output;
  return false;
}

// Per-link servers in systemd-resolved. The "~." routing domain makes the
// link the one every lookup goes to, as the adapter's DNS servers are on a
// system where the tunnel adapter has the lowest metric.
class ResolvedResolver : public Resolver {
 public:
  explicit ResolvedResolver(CommandRunner runner) : run_(runner ? std::move(runner) : RunResolvectl) {}

  bool SetLinkDns(const std::string& link_name, const std::vector<rtc::IPAddress>& servers) override {
    if (servers.empty()) return run_({"resolvectl", "revert", link_name});
    std::vector<std::string> argv = {"resolvectl", "dns", link_name};
    for (const auto& server : servers) argv.push_back(server.ToString());
    return run_(argv) && run_({"resolvectl", "domain", link_name, "~."}) &&
           run_({"resolvectl", "default-route", link_name, "yes"});
  }
  // Per-link settings vanish with the link, which vanishes with the process.
  void RemoveLeftovers() override {}
  const char* kind() const override { return "resolved"; }

 private:
  const CommandRunner run_;
};

bool ReadFile(const std::string& path, std::string* content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream out;
  out << in.rdbuf();
  *content = out.str();
  return true;
}

// Writes in place rather than by rename: the file may be a bind mount (a
// namespace's own resolv.conf), which a rename cannot replace.
bool WriteFile(const std::string& path, const std::string& content) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ok = fsync(fd) == 0 && ok;
  return close(fd) == 0 && ok;
}

// The resolver file managed for the whole namespace: the original is kept
// beside it until the servers are cleared, so that a run that ended
// abnormally is undone at the next start.
class ResolvConfResolver : public Resolver {
 public:
  explicit ResolvConfResolver(std::string path) : path_(std::move(path)), saved_path_(SavedCopyPath(path_)) {}

  bool SetLinkDns(const std::string& link_name, const std::vector<rtc::IPAddress>& servers) override {
    if (servers.empty()) return Restore();
    struct stat st;
    if (stat(saved_path_.c_str(), &st) != 0) {
      std::string original;
      if (!ReadFile(path_, &original)) original.clear();
      if (!WriteFile(saved_path_, original)) {
        RTC_LOG(LS_ERROR) << "Cannot keep a copy of " << path_ << " in " << saved_path_;
        return false;
      }
    }
    std::string content = "# Written by kelvaron for " + link_name + "; restored when the tunnel closes.\n";
    for (const auto& server : servers) content += "nameserver " + server.ToString() + "\n";
    if (!WriteFile(path_, content)) {
      RTC_LOG(LS_ERROR) << "Cannot write " << path_;
      return false;
    }
    return true;
  }

  void RemoveLeftovers() override { Restore(); }
  const char* kind() const override { return "resolv.conf"; }

 private:
  bool Restore() {
    std::string original;
    if (!ReadFile(saved_path_, &original)) return true;  // nothing of ours in place
    if (!WriteFile(path_, original)) {
      RTC_LOG(LS_ERROR) << "Cannot restore " << path_ << " from " << saved_path_;
      return false;
    }
    unlink(saved_path_.c_str());
    return true;
  }

  const std::string path_;
  const std::string saved_path_;
};

bool ResolvedRuns() {
  struct stat st;
  return stat("/run/systemd/resolve/io.systemd.Resolve", &st) == 0 ||
         stat("/run/systemd/resolve/resolv.conf", &st) == 0;
}

}  // namespace

std::unique_ptr<Resolver> Resolver::Create(const std::string& resolv_conf_path, CommandRunner runner) {
  if (ResolvedRuns()) return CreateResolved(std::move(runner));
  return CreateResolvConf(resolv_conf_path);
}

std::unique_ptr<Resolver> Resolver::CreateResolved(CommandRunner runner) {
  return std::make_unique<ResolvedResolver>(std::move(runner));
}

std::unique_ptr<Resolver> Resolver::CreateResolvConf(const std::string& path) {
  return std::make_unique<ResolvConfResolver>(path);
}

std::string Resolver::SavedCopyPath(const std::string& path) { return path + ".kelvaron-saved"; }

}  // namespace platform
