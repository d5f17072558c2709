#ifndef TOOLS_SUPPORT_LOGGEN_H_
#define TOOLS_SUPPORT_LOGGEN_H_

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <json/json.h>

namespace kelvaron {

// Where the gathering run looks and how long a command may take.
struct LogGenSources {
  std::string dataFolder;     // the service's data folder
  std::string logFolder;      // the service's log folder
  std::string installFolder;  // empty: not recorded
  std::string tempFolder;     // where the installer leaves its logs
  // Reads a settings file of the service into its document (null when it
  // cannot be read); unset: settings are left out of the archive.
  std::function<Json::Value(const std::string& path)> readSettings;
  // The hosts the two route traces go to.
  std::string traceTargetV4 = "1.1.1.1";
  std::string traceTargetV6 = "2606:4700:4700::1111";
  int commandTimeoutMs = 20000;
};

// The progress lines of one run, in "debug.txt" of the staging folder. Lines
// come from every collector thread; each is written whole and flushed.
class ProgressLog {
 public:
  explicit ProgressLog(const std::string& path);
  ~ProgressLog();
  ProgressLog(const ProgressLog&) = delete;
  ProgressLog& operator=(const ProgressLog&) = delete;

  void line(const std::string& text);

 private:
  std::mutex mutex_;
  FILE* file_;
};

// Fills |staging| with a snapshot of the machine and the service's files:
// it takes the run's lock (|staging| + ".lock"), empties the folder and
// runs the seven collectors side by side. False, with nothing touched, when
// another run holds the lock. Blocks until every collector has ended.
bool runLogGen(const std::string& staging, const LogGenSources& sources);

// Runs |argv| (no shell) for at most |timeoutMs| and writes what it printed
// into |outputFile|; a program that cannot be run or prints nothing leaves
// no file.
void runCommandToFile(const std::vector<std::string>& argv, const std::string& outputFile, int timeoutMs);

// The collectors, each the body of one thread of the run.
void writeRegistryLogs(const std::string& folder, ProgressLog& log, const LogGenSources& sources);
void writeSystemLogs(const std::string& folder, ProgressLog& log, const LogGenSources& sources);
void writeInterfaceLogs(const std::string& folder, ProgressLog& log, const LogGenSources& sources);
void writeNetworkLogs(const std::string& folder, ProgressLog& log, const LogGenSources& sources);
void writeOsLogs(const std::string& folder, ProgressLog& log);
void copyProgramDataLogs(const std::string& staging, ProgressLog& log, const LogGenSources& sources);
void copyInstallLogs(const std::string& staging, const LogGenSources& sources);

// The settings document as it may leave the machine: the stored account
// (secure storage, login) and every member whose name says it holds a
// password, token, secret or key are removed, at any depth.
Json::Value redactSettings(const Json::Value& document);

// Copies the regular file |from| to |to| (replaced when there). A link is
// never followed, neither as |from| nor as |to|. False when nothing was
// copied.
bool copyRegularFile(const std::string& from, const std::string& to);

}  // namespace kelvaron

#endif  // TOOLS_SUPPORT_LOGGEN_H_
