/*
 * Runs the support tool inside a temporary folder and checks its options, its archive, its link
 * and its lock. The fixture sets data, log, temp and desktop paths under one root and gives the
 * tool callbacks that record what they were handed. The end-to-end tests then call runSupportTool
 * and compare its exit code, the files on disk and the recorded values.
 */
#include "tools/support/supporttool.h"

#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "gtest/gtest.h"
#include "platform/instancelock.h"

namespace kelvaron {
namespace {

namespace fs = std::filesystem;

// Each case states the complete result, so an option that changes a field it should leave alone
// fails as well. The last case holds "-S" and "s", which match no option word: the comparison is
// case-sensitive and needs the dash.
TEST(SupportOptionsTest, OptionWordsAndTheirValues) {
  struct Case {
    std::vector<std::string> args;
    bool send, openLink, reveal;
    std::optional<std::string> message, email;
    std::vector<std::string> folders;
    std::string archive;
  } cases[] = {
      {{"-u"}, false, true, true, {}, {}, {}, ""},
      {{"-o", "-s", "-m", "hi there", "-e", "a@b.c"}, true, false, false, "hi there", "a@b.c", {}, ""},
      // A value is also compared in its own turn.
      {{"-m", "-s"}, true, false, true, "-s", {}, {}, ""},
      // A value option in last place has no value.
      {{"-s", "-m"}, true, false, true, {}, {}, {}, ""},
      {{"-f", "/a.zip", "-f", "/b.zip"}, false, false, true, {}, {}, {}, "/b.zip"},
      {{"-l", "/x", "-l", "/y", "-S", "s"}, false, false, true, {}, {}, {"/x", "/y"}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "KelvaronSupport");
    const SupportOptions o = parseSupportOptions(args);
    EXPECT_EQ(o.send, c.send);
    EXPECT_EQ(o.openLink, c.openLink);
    EXPECT_EQ(o.reveal, c.reveal);
    EXPECT_EQ(o.message, c.message);
    EXPECT_EQ(o.email, c.email);
    EXPECT_EQ(o.extraFolders, c.folders);
    EXPECT_EQ(o.archivePath, c.archive);
  }
}

// Creates the parent folders as needed and replaces an existing file. The stream is a temporary,
// closed at the end of its statement, so the text is on disk when this returns.
void Write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// The entries of a zip archive, by name, with their contents.
std::map<std::string, std::string> ReadZip(const std::string& path) {
  std::map<std::string, std::string> entries;
  int error = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_RDONLY, &error);
  // An archive that cannot be opened gives an empty map, so a test that looks for unwanted names
  // must first assert that the map is not empty.
  if (!zip) return entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
    const char* name = zip_get_name(zip, i, 0);
    zip_stat_t st;
    zip_stat_index(zip, i, 0, &st);
    std::string content(st.size, '\0');
    if (zip_file_t* file = zip_fopen_index(zip, i, 0)) {
      zip_fread(file, content.data(), st.size);
      zip_fclose(file);
    }
    // A folder is an entry too: its name ends in a slash and its content is empty.
    entries[name] = content;
  }
  zip_close(zip);
  return entries;
}

class SupportToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
    char pattern[] = "/tmp/kvsupportXXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    root_ = pattern;
    env_.staging = (root_ / "tmp" / "KelvaronLogs").string();
    env_.defaultArchivePath = (root_ / "Desktop" / "KelvaronLogs.zip").string();
    // Only the parents are made here; the run makes the staging folder itself, and its lock file
    // lies beside it.
    fs::create_directories(root_ / "tmp");
    fs::create_directories(root_ / "Desktop");
    env_.sources.dataFolder = (root_ / "data").string();
    env_.sources.logFolder = (root_ / "logs").string();
    env_.sources.tempFolder = (root_ / "tmp").string();
    env_.sources.commandTimeoutMs = 5000;
    // Nothing leaves the machine: no route trace off it.
    env_.sources.traceTargetV4 = "127.0.0.1";
    env_.sources.traceTargetV6 = "::1";
    env_.sources.readSettings = [](const std::string& path) {
      Json::Value document;
      std::ifstream in(path);
      if (!in || !Json::Reader().parse(in, document)) return Json::Value();
      return document;
    };
    env_.reveal = [this](const std::string& archive) { revealed_ = archive; };
    env_.openLink = [this](const std::string& link) { link_ = link; };
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  SupportEnvironment env_;
  std::string revealed_, link_;
};

// The archive holds the service's top-level files and the extra folders,
// never the machine key, a settings file as stored, a file reached through
// a link, or the tool's own files; the settings go without their secrets.
TEST_F(SupportToolTest, ArchiveHoldsTheNamedFoldersAndNothingElse) {
  const fs::path data = root_ / "data", logs = root_ / "logs", outside = root_ / "outside";
  Write(data / "VERSION", "16.9.0");
  Write(data / "machine.key", "KEY");
  // Secrets sit at three depths: whole sections, a key inside "api", and a key inside an object in
  // an array.
  Write(data / "settings.txt",
        R"({"privacy_settings":{"killswitch":true},"secure_storage":{"a":"b"},"login_settings":{"u":"p"},)"
        R"("api":{"oauth_token":"T","nested":[{"password":"P","keep":1}]}})");
  Write(data / "settings.txt.lastGoodWrite", "sealed");
  Write(data / "KelvaronLogs.json", "{}");
  Write(data / "logs" / "inner.log", "sub-folder");
  Write(logs / "kelvaron_20261215.log", "log line");
  // A marker no process list or system file holds, so finding it means a
  // file behind a link was read.
  const std::string secret = "linked-secret-5d0c91";
  Write(outside / "secret.txt", secret);
  fs::create_symlink(outside / "secret.txt", data / "link.txt");
  fs::create_symlink(outside, data / "linkdir");

  const fs::path extra1 = root_ / "extra1", extra2 = root_ / "extra2";
  // Both extra folders hold a/same.txt, which maps to one path under ProgramData. They are copied
  // in command-line order, so the text of the second is what remains.
  Write(extra1 / "a" / "same.txt", "first");
  // The file is skipped but its folder is not, which is why "ProgramData/deep/" is expected as an
  // entry below.
  Write(extra1 / "deep" / "KelvaronLogs.json", "{}");
  Write(extra2 / "a" / "same.txt", "second");
  fs::create_symlink(outside, extra2 / "escape");
  fs::create_symlink(outside / "secret.txt", extra2 / "a" / "escape.txt");
  Write(root_ / "plainfile", "not a folder");
  Write(root_ / "tmp" / "KelvaronInstall.txt", "installed");

  SupportOptions options = parseSupportOptions({"KelvaronSupport", "-u", "-l", extra1.string(), "-l",
                                                extra2.string(), "-l", (root_ / "plainfile").string()});
  ASSERT_EQ(runSupportTool(options, env_), 0);

  const auto entries = ReadZip(env_.defaultArchivePath);
  ASSERT_FALSE(entries.empty());
  for (const char* name : {"debug.txt", "VERSION", "ProgramData/VERSION", "ProgramData/kelvaron_20261215.log",
                           "ProgramData/settings.txt", "ProgramData/a/same.txt", "ProgramData/deep/",
                           "InstallData/KelvaronInstall.txt", "SystemState/OS.txt", "SystemState/Network/Routes.txt"}) {
    EXPECT_TRUE(entries.count(name)) << name;
  }
  // Each entry's name and content are searched, so linked text under an unexpected path fails the
  // test too.
  for (const auto& [name, content] : entries) {
    EXPECT_EQ(content.find(secret), std::string::npos) << name;
    EXPECT_EQ(name.find("machine.key"), std::string::npos) << name;
    EXPECT_EQ(name.find("KelvaronLogs.json"), std::string::npos) << name;
    EXPECT_EQ(name.find("escape"), std::string::npos) << name;
    EXPECT_EQ(name.find("link"), std::string::npos) << name;
    EXPECT_EQ(name.find("lastGoodWrite"), std::string::npos) << name;
    EXPECT_EQ(name.find("inner.log"), std::string::npos) << name;
  }
  EXPECT_EQ(entries.at("ProgramData/a/same.txt"), "second");
  EXPECT_EQ(entries.at("VERSION"), "16.9.0");
  const std::string settings = entries.at("ProgramData/settings.txt");
  EXPECT_NE(settings.find("killswitch"), std::string::npos);
  // keep shares an object with password, so its survival shows that secrets are cut key by key and
  // not by dropping the whole object.
  EXPECT_NE(settings.find("keep"), std::string::npos);
  // The values are searched with their JSON quotes, as a bare T or P could match other text.
  for (const char* secret : {"secure_storage", "login_settings", "oauth_token", "password", "\"T\"", "\"P\""}) {
    EXPECT_EQ(settings.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(entries.at("debug.txt").find("done log gen"), std::string::npos);
  // Revealed, so the link says the logs are there.
  EXPECT_EQ(revealed_, env_.defaultArchivePath);
  EXPECT_EQ(link_, "kelvaron://www.kelvaron.com/in-app/log-report?success=1");
  struct stat st;
  ASSERT_EQ(stat(env_.defaultArchivePath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The outcome of the report decides the link; a failed report without "-o"
// reveals the archive instead.
TEST_F(SupportToolTest, ReportOutcomeAndRevealDecideTheLink) {
  // Traced by case: a report that is taken needs no reveal and gives 1; refused with "-o", nothing
  // is shown and it gives 0; refused without "-o", the archive is shown and it gives 1; with "-o"
  // and nothing sent it gives 0; without "-u" no link is opened.
  struct Case {
    std::vector<std::string> args;
    bool reportTaken;
    bool revealed;
    const char* link;
    int reports;
  } cases[] = {
      {{"-o", "-s", "-u", "-e", "a@b.c", "-m", "m"}, true, false, "success=1", 1},
      {{"-o", "-s", "-u", "-e", "a@b.c", "-m", "m"}, false, false, "success=0", 1},
      {{"-s", "-u", "-e", "a@b.c"}, false, true, "success=1", 1},
      {{"-o", "-u"}, false, false, "success=0", 0},
      {{"-o", "-s"}, true, false, "", 1},
  };
  for (const Case& c : cases) {
    int reports = 0;
    std::string sentArchive;
    // The callback refers to this turn's locals, so it is set anew for each case.
    env_.sendReport = [&](const std::string&, const std::string&, const std::string& archive) {
      ++reports;
      sentArchive = archive;
      return c.reportTaken;
    };
    revealed_.clear();
    link_.clear();
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "KelvaronSupport");
    args.push_back("-f");
    args.push_back((root_ / "named.zip").string());
    ASSERT_EQ(runSupportTool(parseSupportOptions(args), env_), 0);
    EXPECT_EQ(reports, c.reports);
    if (c.reports) {
      EXPECT_EQ(sentArchive, (root_ / "named.zip").string());
    }
    EXPECT_EQ(!revealed_.empty(), c.revealed);
    EXPECT_EQ(link_.empty() ? "" : link_.substr(link_.find('?') + 1), c.link);
  }
}

// While a run holds the lock another run ends with 1 and touches nothing.
TEST_F(SupportToolTest, SecondRunWhileOneRunsExitsWithOne) {
  // The marker tells the two outcomes apart: a refused run must leave the staging folder as it
  // was, while a run that gets the lock clears it.
  Write(fs::path(env_.staging) / "earlier.txt", "kept");
  std::unique_ptr<InstanceLock> lock;
  long holder = 0;
  std::string error;
  ASSERT_EQ(InstanceLock::Acquire(env_.staging + ".lock", &lock, &holder, &error), InstanceLock::Result::kHeld);
  EXPECT_EQ(runSupportTool(parseSupportOptions({"KelvaronSupport", "-u"}), env_), 1);
  EXPECT_TRUE(fs::exists(fs::path(env_.staging) / "earlier.txt"));
  EXPECT_FALSE(fs::exists(env_.defaultArchivePath));
  // "-u" was given, yet the run returns before it reaches the link.
  EXPECT_TRUE(link_.empty());
  // Destroying the lock object releases the lock; otherwise the next run would end with 1 as well.
  lock.reset();
  EXPECT_EQ(runSupportTool(parseSupportOptions({"KelvaronSupport"}), env_), 0);
  EXPECT_FALSE(fs::exists(fs::path(env_.staging) / "earlier.txt"));
  EXPECT_TRUE(fs::exists(env_.defaultArchivePath));
}

}  // namespace
}  // namespace kelvaron
