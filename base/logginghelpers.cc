#include "base/logginghelpers.h"

#include <fcntl.h>
#include <libwebsockets.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

#include "rtc/json.h"
#include "rtc/log_sinks.h"

namespace kelvaron {
namespace {

namespace fs = std::filesystem;

// libwebsockets levels routed into the log: error, warning and user.
constexpr int kLwsLogLevels = LLL_ERR | LLL_WARN | LLL_USER;
static_assert(kLwsLogLevels == 1027);

constexpr size_t kMaxLogPrefixLength = 255;
constexpr char kLogFileTimeFormat[] = "%Y%m%d_%H%M%S.log";
constexpr char kLocalTimeFormat[] = "%Y/%m/%d %H:%M:%S";
constexpr char kLogFileExtension[] = "log";
constexpr char kDebugFilePrefix[] = "ulpdebug_";
constexpr char kDebugFileExtension[] = "txt";
constexpr int kDebugFilesKept = 3;
constexpr char kHistogramFilePrefix[] = "histogram";
constexpr char kHistogramFileExtension[] = "tsv";

// Every log setting is held within bounds, since a saved value outside them
// would stay in force at every start: tiny files with many of them make
// each line rotate, renaming every file under the logging lock, until the
// watchdog aborts the service, which restarts with the same settings.
// Files of at least 16 KiB, at most 100 of them a run, keep a rotation rare
// and cheap; 100 MiB and 1000 files keep the disk use bounded.
struct LogSettingBound {
  const char* key;
  int LogSettings::*member;
  int least;
  int most;
};
constexpr LogSettingBound kLogSettingBounds[] = {
    {"file_size", &LogSettings::file_size, 16384, 104857600},
    {"files_per_daemon", &LogSettings::files_per_daemon, 2, 100},
    {"total_files", &LogSettings::total_files, 1, 1000},
};

// Process-wide state of the set-up, touched on the main thread only.
bool g_lws_routed = false;
MemoryLogSink* g_memory_sink = nullptr;
rtc::FileRotatingLogSink* g_file_sink = nullptr;

// The ring has one writer at a time (the memory sink, under the logging
// lock) and lock-free readers: the crash handler must not wait for a lock a
// stopped thread may hold. Each slot carries a version that is odd while the
// slot is being written, so a reader that raced a writer reads again instead
// of writing half of one line and half of another. Its text is only touched
// through atomic_ref; a slot is empty while its first byte is NUL.
struct RecentLine {
  std::atomic<uint32_t> version{0};
  char text[kRecentLogLineSize];
};
RecentLine g_recent_lines[kRecentLogLineCount];
std::atomic<int> g_next_slot{0};

// A slot that stays odd or keeps changing over this many reads is being
// written by live logging, or by a writer that stopped half-way (the crash
// may be its own): the reader leaves it out rather than write a line that is
// half new text and half the old one.
constexpr int kRecentLineReadAttempts = 100;

char LoadChar(char& c) { return std::atomic_ref<char>(c).load(std::memory_order_relaxed); }
void StoreChar(char& c, char value) { std::atomic_ref<char>(c).store(value, std::memory_order_relaxed); }

// Copies the text of |slot| into |out| and returns its length.
size_t ReadRecentLine(RecentLine& slot, char (&out)[kRecentLogLineSize]) {
  for (int attempt = 0; attempt < kRecentLineReadAttempts; ++attempt) {
    const uint32_t before = slot.version.load(std::memory_order_acquire);
    if (before & 1) continue;
    size_t length = 0;
    while (length < kRecentLogLineSize - 1) {
      const char c = LoadChar(slot.text[length]);
      if (c == '\0') break;
      out[length++] = c;
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    if (slot.version.load(std::memory_order_relaxed) == before) return length;
  }
  return 0;
}

rtc::LoggingSeverity SeverityFromWord(const std::string& word) {
  if (word == "verbose") return rtc::LS_VERBOSE;
  if (word == "warn") return rtc::LS_WARNING;
  if (word == "error") return rtc::LS_ERROR;
  return rtc::LS_INFO;
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// Whether files of a sink with |prefix| already exist in |folder|.
bool LogPrefixInUse(const std::string& folder, const std::string& prefix) {
  std::error_code ec;
  const std::string stem = prefix + "_";
  for (fs::directory_iterator it(folder.empty() ? "." : folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(stem)) return true;
  }
  return false;
}

const char* LwsLevelName(int level) {
  switch (level) {
    case LLL_ERR:
      return "err";
    case LLL_WARN:
      return "warn";
    case LLL_NOTICE:
      return "notice";
    case LLL_INFO:
      return "info";
    case LLL_DEBUG:
      return "debug";
    case LLL_PARSER:
      return "parser";
    case LLL_HEADER:
      return "header";
    case LLL_EXT:
      return "ext";
    case LLL_CLIENT:
      return "client";
    case LLL_LATENCY:
      return "latency";
    case LLL_USER:
      return "user";
    case LLL_THREAD:
      return "thread";
    default:
      return "unk";
  }
}

// The index after ".log_", when it is a decimal number.
std::optional<uint64_t> RotationIndex(std::string_view text) {
  uint64_t value = 0;
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  if (std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc()) return std::nullopt;
  return value;
}

// Daily files named <word>_MMDDYY.<extension> ("summary_070425.txt") order
// by their date, so that across a new year the old year's files still go
// first. Other names order as they are.
std::string PruneOrderKey(const std::string& name) {
  if (name.find(".log_") != std::string::npos) return name;
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot < 7 || dot + 1 == name.size() || name[dot - 7] != '_') return name;
  const std::string_view word(name.data(), dot - 7);
  const std::string_view date(name.data() + dot - 6, 6);
  const std::string_view extension(name.data() + dot + 1, name.size() - dot - 1);
  if (word.find('_') != std::string_view::npos || extension.find('_') != std::string_view::npos) return name;
  if (!std::all_of(date.begin(), date.end(), [](char c) { return c >= '0' && c <= '9'; })) return name;
  const int month = (date[0] - '0') * 10 + (date[1] - '0');
  const int day = (date[2] - '0') * 10 + (date[3] - '0');
  if (month < 1 || month > 12 || day < 1 || day > 31) return name;
  std::string key(word);
  key += '_';
  key.append(date.substr(4, 2)).append(date.substr(0, 4));
  key.append(name, dot);
  return key;
}

}  // namespace

std::string UnusedLogPrefix(const std::string& folder, const std::string& prefix) {
  std::string candidate = prefix;
  const size_t extension = prefix.ends_with(".log") ? prefix.size() - 4 : prefix.size();
  for (int run = 1; LogPrefixInUse(folder, candidate); ++run) {
    candidate = prefix.substr(0, extension) + "_" + std::to_string(run) + prefix.substr(extension);
  }
  return candidate;
}

LogSettings ReadLogSettings(const Json::Value& settings_document) {
  LogSettings settings;
  Json::Value log_settings;
  Json::Value daemon;
  if (rtc::GetValueFromJsonObject(settings_document, "log_settings", &log_settings) &&
      rtc::GetValueFromJsonObject(log_settings, "daemon", &daemon) && daemon.isObject()) {
    for (const LogSettingBound& bound : kLogSettingBounds) {
      rtc::GetIntFromJsonObject(daemon, bound.key, &(settings.*bound.member));
    }
    std::string level;
    if (rtc::GetStringFromJsonObject(daemon, "log_level", &level)) settings.log_level = SeverityFromWord(level);
  }
  for (const LogSettingBound& bound : kLogSettingBounds) {
    int& value = settings.*bound.member;
    const int held = std::clamp(value, bound.least, bound.most);
    if (held == value) continue;
    settings.corrections.push_back(std::string("log setting ") + bound.key + " " + std::to_string(value) +
                                   " is outside " + std::to_string(bound.least) + ".." + std::to_string(bound.most) +
                                   "; using " + std::to_string(held));
    value = held;
  }
  return settings;
}

void MemoryLogSink::OnLogMessage(const std::string& message) { AppendRecentLogLine(message); }

void InitMemoryLogging() {
  if (g_memory_sink) return;
  g_memory_sink = new MemoryLogSink;
  rtc::LogMessage::AddLogToStream(g_memory_sink, rtc::LS_INFO);
}

void InitFileLogging(const std::string& name, const LoggingSetup& setup) {
  if (!g_lws_routed) {
    lws_set_log_level(kLwsLogLevels, &LwsLogCallback);
    g_lws_routed = true;
  }
  if (!setup.no_memory_log) InitMemoryLogging();
  if (setup.no_file_log) return;
  if (g_file_sink) {
    RTC_LOG(LS_INFO) << "LogSink already initialized, not initializing again";
    return;
  }
  rtc::LogMessage::ConfigureLogging("tstamp thread info");

  const std::string start_time = setup.format_time ? setup.format_time(kLogFileTimeFormat, true) : "";
  std::string prefix = name + "_" + (start_time.empty() ? "unknown" : start_time);
  if (prefix.size() > kMaxLogPrefixLength) prefix.resize(kMaxLogPrefixLength);
  const std::string& folder = setup.log_folder;
  prefix = UnusedLogPrefix(folder, prefix);

  const LogSettings settings = ReadLogSettings(setup.settings_document ? *setup.settings_document : Json::Value());
  auto* sink = new rtc::FileRotatingLogSink(folder, prefix, settings.file_size, settings.files_per_daemon);
  if (sink->Init()) {
    g_file_sink = sink;
    rtc::LogMessage::AddLogToStream(g_file_sink, settings.log_level);
    const std::string local_time = setup.format_time ? setup.format_time(kLocalTimeFormat, false) : "";
    if (local_time.empty()) {
      RTC_LOG(LS_INFO) << "Could not determine local time!";
    } else {
      RTC_LOG(LS_INFO) << "Local time is " << local_time;
    }
    RTC_LOG(LS_INFO) << "Setup logging with path " << JoinPath(folder, prefix) << ", the temporaryDataPath is "
                     << folder << ", fileSize = " << settings.file_size
                     << ", fileInstances = " << settings.files_per_daemon;
  } else {
    delete sink;
  }

  for (const std::string& correction : settings.corrections) RTC_LOG(LS_WARNING) << correction;

  PruneLogFiles(folder, name, kLogFileExtension, settings.total_files);
  PruneLogFiles(folder, kDebugFilePrefix, kDebugFileExtension, kDebugFilesKept);
  PruneLogFiles(folder, kHistogramFilePrefix, kHistogramFileExtension, 0);
}

void RemoveLogSinks() {
  if (g_file_sink) {
    rtc::LogMessage::RemoveLogToStream(g_file_sink);
    delete g_file_sink;
    g_file_sink = nullptr;
  }
  if (g_memory_sink) {
    rtc::LogMessage::RemoveLogToStream(g_memory_sink);
    delete g_memory_sink;
    g_memory_sink = nullptr;
  }
}

void LwsLogCallback(int level, const char* line) {
  if (!line) return;
  // libwebsockets ends its lines with a line break; ours adds its own.
  const size_t length = strlen(line);
  const std::string_view text(line, length < 2 ? 0 : length - 1);
  RTC_LOG(LS_INFO) << "LWS/" << LwsLevelName(level) << ": " << text;
}

void AppendRecentLogLine(std::string_view line) {
  const int index = g_next_slot.load(std::memory_order_relaxed);
  RecentLine& slot = g_recent_lines[index];
  const size_t length = std::min(line.size(), kRecentLogLineSize - 1);
  const uint32_t version = slot.version.load(std::memory_order_relaxed);
  slot.version.store(version + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  for (size_t i = 0; i < length; ++i) StoreChar(slot.text[i], line[i]);
  StoreChar(slot.text[length], '\0');
  slot.version.store(version + 2, std::memory_order_release);
  g_next_slot.store((index + 1) % kRecentLogLineCount, std::memory_order_release);
}

bool WriteRecentLogLines(const char* path) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return false;
  bool complete = true;
  const int oldest = g_next_slot.load(std::memory_order_acquire);
  for (int i = 0; i < kRecentLogLineCount; ++i) {
    char text[kRecentLogLineSize];
    const size_t length = ReadRecentLine(g_recent_lines[(oldest + i) % kRecentLogLineCount], text);
    if (length == 0) continue;
    ssize_t written;
    do {
      written = write(fd, text, length);
    } while (written < 0 && errno == EINTR);
    if (written != static_cast<ssize_t>(length)) complete = false;
  }
  fsync(fd);
  close(fd);
  return complete;
}

void PruneLogFiles(const std::string& folder, const std::string& prefix, const std::string& extension, int keep) {
  // The prefix may carry folders of its own.
  const fs::path joined = fs::path(folder) / prefix;
  const fs::path dir = joined.has_parent_path() ? joined.parent_path() : fs::path(".");
  const std::string name_prefix = joined.filename().string();
  const std::string marker = "." + extension;

  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with(name_prefix) && name.find(marker) != std::string::npos) names.push_back(std::move(name));
  }
  const size_t kept = static_cast<size_t>(std::max(keep, 0));
  if (names.size() <= kept) return;

  std::sort(names.begin(), names.end(), CompareLogFileNames);
  for (size_t i = 0; i + kept < names.size(); ++i) {
    const fs::path path = dir / names[i];
    const fs::file_status status = fs::status(path, ec);
    if (ec || !fs::exists(status) || fs::is_directory(status)) continue;
    RTC_LOG(LS_INFO) << "cleanup: removing file " << path.string();
    fs::remove(path, ec);
  }
}

bool CompareLogFileNames(const std::string& a, const std::string& b) {
  const size_t mark_a = a.find(".log_");
  const size_t mark_b = b.find(".log_");
  if (mark_a != std::string::npos && mark_b != std::string::npos &&
      std::string_view(a).substr(0, mark_a) == std::string_view(b).substr(0, mark_b)) {
    const std::optional<uint64_t> index_a = RotationIndex(std::string_view(a).substr(mark_a + 5));
    const std::optional<uint64_t> index_b = RotationIndex(std::string_view(b).substr(mark_b + 5));
    if (index_a && index_b) return *index_a > *index_b;
    // Names the log sink never writes go first, in text order, so that the
    // order stays consistent for sorting.
    if (index_a.has_value() != index_b.has_value()) return !index_a.has_value();
    return a < b;
  }
  return PruneOrderKey(a) < PruneOrderKey(b);
}

Json::Value BuildCrashBreadcrumbs(const std::vector<std::string>& texts) {
  Json::Value values(Json::arrayValue);
  for (const std::string& text : texts) {
    Json::Value crumb(Json::objectValue);
    crumb["message"] = text;
    crumb["category"] = "log";
    values.append(std::move(crumb));
  }
  Json::Value result(Json::objectValue);
  result["breadcrumbs"]["values"] = std::move(values);
  return result;
}

std::string ToHexString(uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof(text), "%llx", static_cast<unsigned long long>(value));
  return text;
}

std::string ToFixedString(double value, int decimals) {
  decimals = std::max(decimals, 0);
  std::string text(std::snprintf(nullptr, 0, "%.*f", decimals, value), '\0');
  std::snprintf(text.data(), text.size() + 1, "%.*f", decimals, value);
  return text;
}

}  // namespace kelvaron
