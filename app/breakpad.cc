#include "app/breakpad.h"

#include <unistd.h>

#include <cstring>

#include "base/logginghelpers.h"
#include "platform/crashdumper.h"
#include "rtc/logging.h"

namespace {

kelvaron::CrashDumper* g_dumper = nullptr;

kelvaron::CrashDumper* Dumper() { return g_dumper ? g_dumper : kelvaron::CrashDumper::Default(); }

// An info line about a dump. During a crash the handler runs inside a
// signal handler, where the log cannot be used (it allocates and takes the
// logging lock, which the crashed code may hold): the line goes to standard
// error with plain writes instead, which the service manager's journal
// keeps.
void Note(const kelvaron::CrashInfo* crash, const char* text, const char* path) {
  if (!crash) {
    RTC_LOG(LS_INFO) << text << (path ? path : "");
    return;
  }
  for (const char* part : {text, path ? path : "", "\n"}) {
    for (size_t left = std::strlen(part); left > 0;) {
      const ssize_t n = write(STDERR_FILENO, part, left);
      if (n <= 0) break;
      part += n;
      left -= static_cast<size_t>(n);
    }
  }
}

}  // namespace

void SetCrashDumperForTesting(kelvaron::CrashDumper* dumper) { g_dumper = dumper; }

void InstallCrashHandler(const std::string& crash_folder, const std::string& tag) {
  kelvaron::CrashDumper* dumper = Dumper();
  if (dumper->IsInstalled()) return;
  std::string prefix = crash_folder;
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  prefix += tag;
  dumper->Install(prefix, &OnMinidumpWritten, nullptr);
}

bool OnMinidumpWritten(const char* dump_prefix, const char* dump_id, void* context, const kelvaron::CrashInfo* crash,
                       bool succeeded) {
  if (!succeeded) {
    Note(crash, "minidump failed to write", nullptr);
    return false;
  }
  // No heap: during a crash it may be what broke.
  char dump_path[4096 + 64];
  char companion[sizeof(dump_path) + 8];
  const size_t prefix_len = std::strlen(dump_prefix);
  const size_t id_len = std::strlen(dump_id);
  if (prefix_len + id_len + sizeof(".dmp.logctx") > sizeof(dump_path)) return false;
  std::memcpy(dump_path, dump_prefix, prefix_len);
  std::memcpy(dump_path + prefix_len, dump_id, id_len);
  std::memcpy(dump_path + prefix_len + id_len, ".dmp", sizeof(".dmp"));
  std::memcpy(companion, dump_path, prefix_len + id_len + 4);
  std::memcpy(companion + prefix_len + id_len + 4, ".logctx", sizeof(".logctx"));

  bool ok = kelvaron::WriteRecentLogLines(companion);
  if (ok) Note(crash, "minidump was written to ", dump_path);
  return ok;
}

bool WriteMinidumpNow() {
  kelvaron::CrashDumper* dumper = Dumper();
  return dumper->IsInstalled() && dumper->WriteDumpNow();
}
