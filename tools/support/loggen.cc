/*
 * Gathers a snapshot of the machine and of the service's files into one staging folder. runLogGen
 * takes the lock, makes the folder afresh and starts one thread per collector. The collectors
 * write different files and share just the read-only sources and the ProgressLog, whose mutex is
 * the one lock between them. Command output goes through runCommandToFile and existing files
 * through copyRegularFile, while settings pass through redactSettings before they are written. A
 * collector makes only its own subfolder, so the folder it is given must exist before it starts.
 */
#include "tools/support/loggen.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "platform/instancelock.h"
#include "platform/process.h"
#include "tools/folders.h"

namespace kelvaron {

namespace fs = std::filesystem;

namespace {

// Files of the service's folders that never leave the machine as they are:
// the key that seals its stored secrets, and its settings files (sealed
// copies of the document; the archive gets the document without secrets).
bool IsWithheld(const std::string& name) {
  // The second test is a prefix match, so "settings.txt.bak" is withheld as well as
  // "settings.txt".
  return name == "machine.key" || name.rfind("settings.txt", 0) == 0;
}

// Names an archive never carries: the support tool's own files.
bool IsSupportFile(const std::string& name) {
  return name == "KelvaronLogs.backup" || name == "KelvaronLogs.json" || name == "KelvaronLogs.zip";
}

// Makes one level only and ignores the result: a folder that is already there is fine, and after a
// real failure the files meant for it simply cannot be opened.
void MakeFolder(const std::string& path) { mkdir(path.c_str(), 0700); }

bool WriteTextFile(const std::string& path, const std::string& text) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a link, so the text cannot
  // land in a file elsewhere. Mode 0600 keeps a newly made file to its owner.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  // One write may take less than it was given: if 4 of 10 bytes go out, the next round offers the
  // 6 from offset 4. An interrupted call is repeated with nothing counted.
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  return done == text.size();
}

// One command of a collector: the file it fills and the program to run.
struct CommandFile {
  const char* file;
  std::vector<std::string> argv;
};

// The commands run one after another and the time limit holds for each, not for the list: nine
// commands at 20000 ms may take up to 180 s.
void RunCommandFiles(const std::string& folder, const std::vector<CommandFile>& commands, int timeoutMs) {
  for (const CommandFile& command : commands) runCommandToFile(command.argv, folder + "/" + command.file, timeoutMs);
}

// The files below |root| (not following links), one path a line.
std::string ListFiles(const std::string& root) {
  std::string text;
  std::error_code error;
  // A missing or unreadable root sets the error, so the loop is not entered and the text stays
  // empty. An error on the way ends the walk and keeps the paths found so far.
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    text += it->path().string() + "\n";
  }
  return text;
}

// Looks at the entry itself, so a link to a regular file does not count as one. This only sorts
// out entries by type; copyRegularFile checks again on the file it has opened.
bool IsRegularFileNoFollow(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() == fs::file_type::regular;
}

// Copies the top-level regular files of |from| into |to|, but the withheld
// ones, the support tool's own and those named in |skip|.
void CopyTopLevelFiles(const std::string& from, const std::string& to) {
  std::error_code error;
  for (fs::directory_iterator it(from, error); !error && it != fs::directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name == "ui" || IsSupportFile(name) || IsWithheld(name)) continue;
    if (!IsRegularFileNoFollow(it->path())) continue;
    copyRegularFile(it->path().string(), to + "/" + name);
  }
}

// Looks for the words anywhere in the name, whatever the case: "authToken" becomes "authtoken" and
// matches "token". Harmless names such as "keyboard" match too, which errs towards leaving out.
bool NameSaysSecret(const std::string& name) {
  std::string lower;
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes of UTF-8 names can be where char is signed.
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* word : {"password", "token", "secret", "key", "credential"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

ProgressLog::ProgressLog(const std::string& path) {
  // Opened by descriptor first so that links are refused and the mode is 0600, then wrapped as a
  // stream. If either step fails, file_ is null and the run goes on without progress lines.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  file_ = fd < 0 ? nullptr : fdopen(fd, "w");
  // A failed fdopen does not take over the descriptor, so it has to be closed here.
  if (fd >= 0 && !file_) close(fd);
}

ProgressLog::~ProgressLog() {
  if (file_) std::fclose(file_);
}

void ProgressLog::line(const std::string& text) {
  // Held over both the print and the flush, so lines of different threads do not mix. The flush
  // keeps the lines already written if the process dies in the middle of a run.
  std::lock_guard<std::mutex> lock(mutex_);
  if (!file_) return;
  std::fprintf(file_, "%s\n", text.c_str());
  std::fflush(file_);
}

void runCommandToFile(const std::vector<std::string>& argv, const std::string& outputFile, int timeoutMs) {
  const platform::ProcessResult result = platform::RunProcess(argv, {}, timeoutMs);
  if (!result.started || result.output.empty() || outputFile.empty()) return;
  WriteTextFile(outputFile, result.output);
}

bool copyRegularFile(const std::string& from, const std::string& to) {
  // Not blocking: a pipe put in a file's place must not hold the run.
  const int in = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return false;
  struct stat st;
  // Checks the open descriptor, not the path, so the file that is checked is the very one that is
  // read, even if the name is given to something else meanwhile.
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(in);
    return false;
  }
  // Opened only after the source has passed, since O_TRUNC empties an existing target: a bad
  // source leaves the old target as it was.
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    close(in);
    return false;
  }
  char buffer[65536];
  bool ok = true;
  for (;;) {
    const ssize_t n = read(in, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    ssize_t done = 0;
    // Repeats until the whole block is out: of 65536 bytes read, a write that takes 40000 is
    // followed by one of 25536 from offset 40000.
    while (done < n) {
      const ssize_t w = write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  close(in);
  close(out);
  return ok;
}

// Builds a new document by recursion and leaves the given one unchanged. Array items have no
// names, so each is searched in turn, and plain values are returned as they are.
Json::Value redactSettings(const Json::Value& document) {
  if (document.isArray()) {
    Json::Value out(Json::arrayValue);
    for (const Json::Value& item : document) out.append(redactSettings(item));
    return out;
  }
  if (!document.isObject()) return document;
  Json::Value out(Json::objectValue);
  for (const std::string& name : document.getMemberNames()) {
    // Skipping a member drops everything below it: {"user": {"name": "a", "authToken": "b"}}
    // becomes {"user": {"name": "a"}}.
    if (name == "secure_storage" || name == "login_settings" || NameSaysSecret(name)) continue;
    out[name] = redactSettings(document[name]);
  }
  return out;
}

// No shell is involved, so the ${...} fields and the backslash-n of the format reach dpkg-query
// untouched, and it expands them itself.
void writeRegistryLogs(const std::string& folder, ProgressLog& log, const LogGenSources& sources) {
  const std::string out = folder + "/Registry";
  MakeFolder(out);
  log.line("writing registry install logs");
  // What is installed: the system's package list stands for the
  // uninstall entries.
  runCommandToFile({"dpkg-query", "-W", "-f", "${Package} ${Version} ${Architecture} ${db:Status-Abbrev}\\n"},
                   out + "/Uninstall.64.txt", sources.commandTimeoutMs);
  log.line("done with registry logs");
}

void writeSystemLogs(const std::string& folder, ProgressLog& log, const LogGenSources& sources) {
  const std::string out = folder + "/System";
  MakeFolder(out);
  log.line("writing system environment logs");
  log.line("copying hosts to logs");
  copyRegularFile("/etc/hosts", out + "/hosts.txt");
  log.line("copying setupapi to logs");
  // The kernel's messages of this boot say what happened to devices,
  // the virtual adapter's among them.
  runCommandToFile({"journalctl", "-k", "-b", "--no-pager", "-q", "-n", "2000"}, out + "/setupapi.dev.log",
                   sources.commandTimeoutMs);
  log.line("writing drivers to logs");
  runCommandToFile({"lsmod"}, out + "/DeviceDrivers.txt", sources.commandTimeoutMs);
  log.line("writing services to logs");
  runCommandToFile({"systemctl", "list-units", "--type=service", "--all", "--no-pager", "--plain"},
                   out + "/Services.txt", sources.commandTimeoutMs);
  runCommandToFile({"journalctl", "-u", "kelvaron", "--no-pager", "-q", "-n", "5000"}, out + "/ServiceJournal.txt",
                   sources.commandTimeoutMs);
  log.line("writing processes to logs");
  runCommandToFile({"ps", "-eo", "pid,ppid,user,lstart,rss,args"}, out + "/Processes.txt", sources.commandTimeoutMs);
  log.line("writing installed files to logs");
  if (!sources.installFolder.empty()) {
    const std::string files = ListFiles(sources.installFolder);
    if (!files.empty()) WriteTextFile(out + "/InstalledFiles.txt", files);
  }
  log.line("done with system logs");
}

void writeInterfaceLogs(const std::string& folder, ProgressLog& log, const LogGenSources& sources) {
  const std::string out = folder + "/Interfaces";
  MakeFolder(out);
  log.line("writing interface logs");
  RunCommandFiles(out,
                  {
                      {"Dump.txt", {"ip", "-d", "-4", "address", "show"}},
                      {"DumpV6.txt", {"ip", "-d", "-6", "address", "show"}},
                      {"WifiConfig.txt", {"iw", "dev"}},
                      {"Config.txt", {"ip", "-4", "-br", "address", "show"}},
                      {"ConfigV6.txt", {"ip", "-6", "-br", "address", "show"}},
                      {"Dns.txt", {"resolvectl", "status", "--no-pager"}},
                      // Which link sits on which: kinds, masters and ports.
                      {"DriverBindings.txt", {"ip", "-d", "link", "show"}},
                  },
                  sources.commandTimeoutMs);
  log.line("done with interface logs");
}

// The traces are kept short: 4 hops, a wait of 1 s and, with traceroute's usual three probes a
// hop, about 12 s at worst, which fits the default limit of 20000 ms. The -n option spares them
// name lookups.
void writeNetworkLogs(const std::string& folder, ProgressLog& log, const LogGenSources& sources) {
  const std::string out = folder + "/Network";
  MakeFolder(out);
  log.line("writing network logs");
  RunCommandFiles(out,
                  {
                      {"Routes.txt", {"ip", "-4", "route", "show", "table", "all"}},
                      {"RoutesV6.txt", {"ip", "-6", "route", "show", "table", "all"}},
                      {"Rules.txt", {"ip", "-4", "rule", "show"}},
                      {"RulesV6.txt", {"ip", "-6", "rule", "show"}},
                      {"ArpTable.txt", {"ip", "neigh", "show"}},
                      {"Filters.txt", {"nft", "list", "ruleset"}},
                      {"Traceroute.txt", {"traceroute", "-n", "-w", "1", "-m", "4", sources.traceTargetV4}},
                      {"TracerouteV6.txt", {"traceroute", "-6", "-n", "-w", "1", "-m", "4", sources.traceTargetV6}},
                      {"Netstat_NoExe.txt", {"ss", "-tuanp"}},
                  },
                  sources.commandTimeoutMs);
  log.line("done with network logs");
}

void writeOsLogs(const std::string& folder, ProgressLog& log) {
  log.line("writing os logs");
  std::string name = "Unknown";
  std::ifstream release("/etc/os-release");
  for (std::string line; std::getline(release, line);) {
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    // 12 is the length of "PRETTY_NAME=". The quotes are taken off only as a pair, and the size
    // test keeps a lone quote from counting as both ends.
    name = line.substr(12);
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
  }
  // Zeroed so that the fields read as empty strings if uname fails.
  struct utsname uts = {};
  uname(&uts);
  WriteTextFile(folder + "/OS.txt", "OS : " + name + "\nArch : " + uts.machine + "\nVersion : " + uts.release);
  log.line("done with os logs");
}

void copyProgramDataLogs(const std::string& staging, ProgressLog& log, const LogGenSources& sources) {
  const std::string out = staging + "/ProgramData";
  MakeFolder(out);
  CopyTopLevelFiles(sources.dataFolder, out);
  // The service writes its logs (and a second copy of its settings) in
  // its log folder.
  if (!sources.logFolder.empty() && sources.logFolder != sources.dataFolder) CopyTopLevelFiles(sources.logFolder, out);
  if (sources.readSettings) {
    Json::Value document = sources.readSettings(sources.dataFolder + "/settings.txt");
    // The data folder's settings come first and the log folder's copy is read only when they give
    // no object. If neither does, the archive has no settings.txt.
    if (!document.isObject() && !sources.logFolder.empty()) {
      document = sources.readSettings(sources.logFolder + "/settings.txt");
    }
    if (document.isObject()) WriteTextFile(out + "/settings.txt", redactSettings(document).toStyledString());
  }
  // Taken from the copies made above, not from the service's folders, so it is found whichever
  // folder held it. This step must therefore stay after both copies.
  const std::string from = out + "/VERSION";
  const std::string to = staging + "/VERSION";
  log.line("copying " + from + " to " + to);
  if (copyRegularFile(from, to)) {
    log.line("version copy succeeded");
  } else {
    log.line("version copy failed with " + std::to_string(errno));
  }
  log.line("done with programdata logs");
}

// The copy results are ignored: an installer log that is not there just leaves no file.
void copyInstallLogs(const std::string& staging, const LogGenSources& sources) {
  const std::string out = staging + "/InstallData";
  MakeFolder(out);
  for (const char* name : {"KelvaronInstall.txt", "KelvaronUnicodeInstall.txt"}) {
    copyRegularFile(sources.tempFolder + "/" + name, out + "/" + name);
  }
}

bool runLogGen(const std::string& staging, const LogGenSources& sources) {
  std::unique_ptr<InstanceLock> lock;
  long holder = 0;
  std::string error;
  // The lock file lies beside the staging folder, not in it, because the folder is deleted next.
  // Taking the lock first keeps this run from deleting a folder that another is still filling.
  if (InstanceLock::Acquire(staging + ".lock", &lock, &holder, &error) != InstanceLock::Result::kHeld) return false;

  deleteFolder(staging);
  // Made afresh and checked: a folder of the temporary area that someone
  // else put in its place (or a link there) is never written into.
  if (mkdir(staging.c_str(), 0700) != 0) {
    std::printf("cannot make the staging folder %s: %s\n", staging.c_str(), std::strerror(errno));
    return true;
  }
  struct stat st;
  if (lstat(staging.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    std::printf("the staging folder %s is not this run's\n", staging.c_str());
    return true;
  }
  ProgressLog log(staging + "/debug.txt");
  log.line("running log gen");
  const std::string state = staging + "/SystemState";
  // Must come before the threads start: the collectors' own mkdir calls cannot make a missing
  // parent.
  MakeFolder(state);

  std::vector<std::thread> threads;
  threads.emplace_back([&] { writeRegistryLogs(state, log, sources); });
  threads.emplace_back([&] { writeSystemLogs(state, log, sources); });
  threads.emplace_back([&] { writeInterfaceLogs(state, log, sources); });
  threads.emplace_back([&] { writeNetworkLogs(state, log, sources); });
  threads.emplace_back([&] { writeOsLogs(state, log); });
  threads.emplace_back([&] { copyProgramDataLogs(staging, log, sources); });
  threads.emplace_back([&] { copyInstallLogs(staging, sources); });
  // The threads hold references to log, state and sources, so all must end before this function
  // returns. Destroying a thread that was not joined would also end the program.
  for (std::thread& thread : threads) thread.join();

  log.line("done log gen");
  return true;
}

}  // namespace kelvaron
