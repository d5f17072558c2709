/*
 * Runs the settings store against real files in two temporary folders, with a fake data protection
 * installed as the process default. A test typically prepares files in one of the accepted forms,
 * lets GetInstance load them, changes the document under the store's lock, saves, and then reads
 * the files back from disk. The store is one per process and ignores paths while it lives, so it
 * has to be destroyed before other files can be loaded. Write hooks stop a writer at a chosen
 * step, and child processes stand in for runs that end without their teardown.
 */
#include "app/settings/settings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/apptestutil.h"
#include "base/crypto.h"
#include "platform/fake_dataprotection.h"
#include "rtc/base64.h"
#include "tests/support/child_process.h"

namespace kelvaron {
namespace {

using testing_util::FileExists;
using testing_util::ReadFile;
using testing_util::ScopedTempFolder;
using testing_util::WriteFile;

// The nested member makes whole-document comparisons cover more than the tag: a copy that lost or
// changed its deeper levels no longer equals Doc(tag).
Json::Value Doc(const std::string& tag) {
  Json::Value doc(Json::objectValue);
  doc["tag"] = tag;
  doc["connection_settings"]["packet_aggregation"] = true;
  return doc;
}

// An empty indentation makes the JSON writer put everything on one line, so the only line break in
// a prepared file is the CR LF its helper appends.
std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

class SettingsStoreTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so no test works on paths built from a
  // folder that was never created.
  void SetUp() override {
    ASSERT_FALSE(data_.path().empty());
    ASSERT_FALSE(temp_.path().empty());
    primary_ = data_.File(SettingsStore::kSettingsFileName);
    secondary_ = temp_.File(SettingsStore::kSettingsFileName);
  }
  void TearDown() override {
    // The hook goes first because DestroyInstance writes both copies, and a hook left in place
    // would then run with references to locals of a test body that has already ended.
    SettingsStore::SetWriteHookForTesting(nullptr);
    SettingsStore::DestroyInstance();
  }

  // File contents in each form a settings file can take.
  std::string Sealed(const Json::Value& doc) {
    return Compact(encryptStoredString(SettingsDocumentText(doc))) + "\r\n";
  }
  // While the fake protection fails, encryptStoredString falls back to the default string key,
  // which yields an envelope that is readable but not authenticated. The flag is set back to false
  // whatever it was before, so a test that wants protection to keep failing must set that after
  // its last call of this helper.
  std::string DefaultKeyEnvelope(const Json::Value& doc) {
    protection_.set_fail(true);
    std::string text = Compact(encryptStoredString(SettingsDocumentText(doc))) + "\r\n";
    protection_.set_fail(false);
    return text;
  }
  // Cipher text without the JSON envelope around it, the one prepared form that is neither JSON in
  // the clear nor an envelope.
  static std::string Bare(const Json::Value& doc) {
    return encryptStringDefaultKey(SettingsDocumentText(doc)) + "\r\n";
  }
  static std::string Clear(const Json::Value& doc) { return Compact(doc); }
  // Sealed on another machine: this one's data protection refuses it.
  static std::string Foreign() {
    // Scheme 2 is what a sealed envelope carries, and the value is valid base64, so decoding
    // succeeds and the refusal comes from the data protection itself.
    return "{\"scheme\":2,\"value\":\"" + rtc::Base64::Encode("not sealed here") + "\"}\r\n";
  }

  // The return value is copied before the scope releases the lock, so callers can compare it
  // without holding anything.
  Json::Value Document(SettingsStore* store) {
    rtc::CritScope cs(store->lock());
    return store->document();
  }

  platform::FakeDataProtection protection_;
  // Declared after protection_, to which it holds a pointer, and therefore destroyed before it.
  platform::ScopedDefaultDataProtection scoped_protection_{&protection_};
  ScopedTempFolder data_;
  ScopedTempFolder temp_;
  std::string primary_;
  std::string secondary_;
};

// Which file each key of a case names: "S" the secondary copy, "P" the
// primary, with ".w" and ".r" for their last-good-write and last-good-read
// companions.
struct RecoveryCase {
  const char* name;
  // Text before the colon picks the form and text after it the tag. A kind without a colon, such
  // as "corrupt", carries no document.
  std::map<std::string, std::string> files;  // key -> content kind + tag, e.g. "sealed:A"
  const char* expected_tag;                  // "" for no document
  // Empty when the document itself came from a last-good-read file, as that one needs no
  // rewriting.
  const char* refreshed;                     // companion rewritten from it, or ""
  // The file written a minute after all others ("" none), and one that
  // others may write ("" none).
  const char* newest = "";
  const char* open_to_others = "";
};

// Each case gets folders and a store of its own. Content, time stamps and modes are all set before
// GetInstance, because the choice between the copies is made once, during that call.
TEST_F(SettingsStoreTest, StartUpRecoveryTable) {
  // A sealed secondary wins even when it differs from the primary and is no newer. An unsealed one
  // that differs must be newer and writable by this user only: with S stamped 60 seconds ago and P
  // 120, A is loaded, but the same S with mode 0666 loses to B. Equal stamps do not count as
  // newer, so "clear copies differ" yields B. An unsealed secondary that agrees with the primary,
  // or has no primary beside it, is taken as it is.
  const RecoveryCase cases[] = {
      {"nothing present", {}, "", ""},
      {"secondary preferred", {{"S", "sealed:A"}, {"P", "sealed:B"}}, "A", "S.r"},
      {"secondary missing", {{"P", "sealed:B"}}, "B", "P.r"},
      {"secondary empty", {{"S", "empty"}, {"P", "sealed:B"}}, "B", "P.r"},
      {"secondary corrupt JSON", {{"S", "corrupt"}, {"P", "sealed:B"}}, "B", "P.r"},
      {"secondary nested too deep", {{"S", "deep"}, {"P", "sealed:B"}}, "B", "P.r"},
      {"secondary sealed elsewhere", {{"S", "foreign"}, {"P", "sealed:B"}}, "B", "P.r"},
      {"secondary corrupt, its last good write", {{"S", "corrupt"}, {"S.w", "sealed:C"}, {"P", "sealed:B"}}, "C", "S.r"},
      {"only a last good read", {{"S.r", "sealed:C"}}, "C", ""},
      {"primary corrupt, older last good write", {{"P", "corrupt"}, {"P.w", "sealed:C"}}, "C", "P.r"},
      {"primary last good write corrupt too", {{"P.w", "corrupt"}, {"P.r", "sealed:C"}}, "C", ""},
      {"clear secondary differs from primary", {{"S", "clear:A"}, {"P", "sealed:B"}}, "B", "P.r"},
      {"default-key secondary differs", {{"S", "defaultkey:A"}, {"P", "sealed:B"}}, "B", "P.r"},
      {"clear copies differ", {{"S", "clear:A"}, {"P", "clear:B"}}, "B", "P.r"},
      {"older default-key secondary", {{"S", "defaultkey:A"}, {"P", "defaultkey:B"}}, "B", "P.r", "P"},
      {"newer default-key secondary", {{"S", "defaultkey:A"}, {"P", "defaultkey:B"}}, "A", "S.r", "S"},
      {"newer clear secondary, sealed primary", {{"S", "clear:A"}, {"P", "sealed:B"}}, "A", "S.r", "S"},
      {"newer secondary others may write", {{"S", "defaultkey:A"}, {"P", "sealed:B"}}, "B", "P.r", "S", "S"},
      {"newer last good write of the secondary", {{"S", "corrupt"}, {"S.w", "defaultkey:C"}, {"P", "sealed:B"}}, "C",
       "S.r", "S.w"},
      {"clear secondary agrees with primary", {{"S", "clear:A"}, {"P", "sealed:A"}}, "A", "S.r"},
      {"clear secondary, no primary", {{"S", "clear:A"}}, "A", "S.r"},
      {"bare cipher text", {{"S", "bare:A"}}, "A", "S.r"},
      {"primary in the clear", {{"P", "clear:B"}}, "B", "P.r"},
  };
  for (const RecoveryCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempFolder data;
    ScopedTempFolder temp;
    const std::map<std::string, std::string> paths = {
        {"S", temp.File("settings.txt")},
        {"S.w", temp.File("settings.txt.lastGoodWrite")},
        {"S.r", temp.File("settings.txt.lastGoodRead")},
        {"P", data.File("settings.txt")},
        {"P.w", data.File("settings.txt.lastGoodWrite")},
        {"P.r", data.File("settings.txt.lastGoodRead")},
    };
    // One reading of the clock for the whole case: a second that ticks
    // between two files would make one of them "newer".
    const time_t now = time(nullptr);
    for (const auto& [key, content] : c.files) {
      const size_t colon = content.find(':');
      // Without a colon, substr(0, npos) is the whole string, so "corrupt" is its own kind and the
      // document stays null.
      const std::string kind = content.substr(0, colon);
      const Json::Value doc = colon == std::string::npos ? Json::Value() : Doc(content.substr(colon + 1));
      // Stays empty for the kind "empty", which matches none of the branches below.
      std::string bytes;
      if (kind == "sealed") bytes = Sealed(doc);
      if (kind == "defaultkey") bytes = DefaultKeyEnvelope(doc);
      if (kind == "bare") bytes = Bare(doc);
      if (kind == "clear") bytes = Clear(doc);
      if (kind == "corrupt") bytes = "{\"tag\": \"half";
      if (kind == "foreign") bytes = Foreign();
      // The 100000 open brackets must make this file count as unreadable, so that the load goes on
      // to the primary instead of recursing to such a depth.
      if (kind == "deep") bytes = "{\"a\":" + std::string(100000, '[');
      WriteFile(paths.at(key), bytes);
      // Written in order, the files could still share one time stamp.
      const time_t written = now - (key == c.newest ? 60 : 120);
      // Access and modification time are both set, with zero nanoseconds, so files not named as
      // newest tie exactly.
      const timespec times[2] = {{written, 0}, {written, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, paths.at(key).c_str(), times, 0), 0);
    }
    // A separate chmod, since the mode given when a file is created is cut down by the umask.
    if (*c.open_to_others) { ASSERT_EQ(chmod(paths.at(c.open_to_others).c_str(), 0666), 0); }

    SettingsStore* store = SettingsStore::GetInstance(paths.at("P"), paths.at("S"));
    const Json::Value loaded = Document(store);
    if (*c.expected_tag) {
      EXPECT_EQ(loaded, Doc(c.expected_tag));
    } else {
      EXPECT_TRUE(loaded.isNull());
    }
    // A companion the case supplied itself but does not expect to be rewritten is left unchecked.
    // One that was neither supplied nor expected must not appear.
    for (const char* companion : {"S.r", "P.r"}) {
      const bool given = c.files.count(companion) > 0;
      if (std::string(c.refreshed) == companion) {
        EXPECT_EQ(SettingsStore::ReadSettingsFile(paths.at(companion)), Doc(c.expected_tag)) << companion;
      } else if (!given) {
        EXPECT_FALSE(FileExists(paths.at(companion))) << companion;
      }
    }
    // Without this the next GetInstance would return this case's store and ignore the new paths.
    // It comes after the checks because destroying the store writes files too.
    SettingsStore::DestroyInstance();
  }
}

// The file starts in the clear, so the sealed form found afterwards can only come from the save.
TEST_F(SettingsStoreTest, WritesOneSealedEnvelopeLineAndItsLastGoodWrite) {
  WriteFile(primary_, Clear(Doc("A")));
  SettingsStore* store = SettingsStore::GetInstance(primary_, "");
  ASSERT_TRUE(store->SavePrimary());

  const std::string bytes = ReadFile(primary_);
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(bytes.size() - 2), "\r\n");
  // The first line feed is also the last byte, which proves the file is a single line.
  EXPECT_EQ(bytes.find('\n'), bytes.size() - 1);
  EXPECT_EQ(bytes.rfind("{\"scheme\":2,\"value\":\"", 0), 0u) << bytes;
  const Json::Value envelope = testing_util::ParseJsonText(bytes);
  EXPECT_EQ(decryptStoredString(envelope), SettingsDocumentText(Doc("A")));
  EXPECT_EQ(SettingsStore::ReadSettingsFile(primary_ + ".lastGoodWrite"), Doc("A"));
  EXPECT_FALSE(FileExists(primary_ + ".tmp"));

  struct stat st;
  ASSERT_EQ(stat(primary_.c_str(), &st), 0);
  // The mode belongs to the temporary file that was renamed into place, not to the file the test
  // wrote at the start.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SettingsStoreTest, UnchangedContentIsWrittenOnceButAFailedWriteIsNot) {
  std::atomic<int> renames{0};
  SettingsStore::SetWriteHookForTesting([&](SettingsStore::WriteStep step, const std::string& tmp) {
    // Matching the temporary name of the primary keeps replacements of other files, such as its
    // companions, out of the count.
    if (step == SettingsStore::WriteStep::kBeforeRename && tmp == primary_ + ".tmp") ++renames;
  });
  WriteFile(primary_, Sealed(Doc("A")));
  SettingsStore* store = SettingsStore::GetInstance(primary_, "");

  EXPECT_TRUE(store->SavePrimary());
  EXPECT_TRUE(store->SavePrimary());
  // Loading a file does not count as having written it, so the first save writes although the
  // content is the same. Only the second one is skipped.
  EXPECT_EQ(renames, 1);

  {
    rtc::CritScope cs(store->lock());
    (*store)["tag"] = "B";
  }
  // A folder in the way of the temporary file makes the write fail.
  ASSERT_EQ(mkdir((primary_ + ".tmp").c_str(), 0700), 0);
  EXPECT_FALSE(store->SavePrimary());
  EXPECT_EQ(SettingsStore::ReadSettingsFile(primary_), Doc("A"));
  ASSERT_EQ(rmdir((primary_ + ".tmp").c_str()), 0);

  // The same content again: the failed write must not count as done.
  EXPECT_TRUE(store->SavePrimary());
  // One rename from the first save, none from the failed one, which never got a complete temporary
  // file, and one from the retry.
  EXPECT_EQ(renames, 2);
  Json::Value expected = Doc("A");
  expected["tag"] = "B";
  EXPECT_EQ(SettingsStore::ReadSettingsFile(primary_), expected);
}

TEST_F(SettingsStoreTest, SaveWithoutHandlerWritesTheDefaultCopy) {
  WriteFile(primary_, Sealed(Doc("A")));
  {
    // Giving the same path twice leaves the store without a secondary copy, so the default copy
    // that Save writes is the primary.
    SettingsStore* store = SettingsStore::GetInstance(primary_, primary_);
    EXPECT_TRUE(store->secondary_path().empty());
    EXPECT_TRUE(store->Save(false));
    SettingsStore::DestroyInstance();
  }
  EXPECT_TRUE(FileExists(primary_ + ".lastGoodWrite"));

  SettingsStore* store = SettingsStore::GetInstance(primary_, secondary_);
  EXPECT_TRUE(store->Save(false));
  EXPECT_EQ(SettingsStore::ReadSettingsFile(secondary_), Doc("A"));
}

TEST_F(SettingsStoreTest, SaveGoesThroughTheInstalledHandler) {
  SettingsStore* store = SettingsStore::GetInstance(primary_, secondary_);
  std::vector<bool> calls;
  SettingsStore::SetSaveHandler([&](bool immediate) {
    calls.push_back(immediate);
    // The result depends on the argument, so the two calls below show both that the flag reaches
    // the handler and that its answer is what Save returns.
    return !immediate;
  });
  EXPECT_TRUE(store->Save(false));
  EXPECT_FALSE(store->Save(true));
  // The handler is process-wide, refers to a local vector and is not removed by TearDown, so it
  // has to go before this test returns.
  SettingsStore::SetSaveHandler(nullptr);
  EXPECT_EQ(calls, (std::vector<bool>{false, true}));
  EXPECT_FALSE(FileExists(secondary_));
}

// An unreadable file leaves the document null, and saving that would destroy what is still on
// disk. SaveAll therefore reports failure until a member is set, which turns the null into an
// object worth writing.
TEST_F(SettingsStoreTest, NothingLoadedIsNeverWrittenOverTheFiles) {
  WriteFile(primary_, "{\"tag\": \"half");
  SettingsStore* store = SettingsStore::GetInstance(primary_, "");
  EXPECT_FALSE(store->SaveAll());
  EXPECT_EQ(ReadFile(primary_), "{\"tag\": \"half");

  {
    rtc::CritScope cs(store->lock());
    (*store)["tag"] = "A";
  }
  EXPECT_TRUE(store->SaveAll());
  EXPECT_EQ(SettingsStore::ReadSettingsFile(primary_)["tag"], "A");
}

TEST_F(SettingsStoreTest, SavedSignalCarriesTheDocumentReadBack) {
  // The listener's threading policy is the same as that of SavedSignal.
  struct Listener : public sigslot::has_slots<sigslot::multi_threaded_global> {
    void OnSaved(const Json::Value& doc) { saved.push_back(doc); }
    std::vector<Json::Value> saved;
  } listener;
  WriteFile(primary_, Sealed(Doc("A")));
  SettingsStore* store = SettingsStore::GetInstance(primary_, secondary_);
  store->SignalSettingsSaved.connect(&listener, &Listener::OnSaved);

  EXPECT_TRUE(store->SaveToFile(primary_ + ".copy", false));  // no check: no signal
  EXPECT_TRUE(store->SaveAll());
  // SaveAll verifies two files, the secondary and the primary, and each read-back raises the
  // signal once.
  ASSERT_EQ(listener.saved.size(), 2u);
  EXPECT_EQ(listener.saved[0], Doc("A"));
  store->SignalSettingsSaved.disconnect(&listener);
}

TEST_F(SettingsStoreTest, ConcurrentWritersLeaveTheNewestDocumentWhole) {
  SettingsStore* store = SettingsStore::GetInstance(primary_, "");
  {
    rtc::CritScope cs(store->lock());
    (*store)["counts"] = Json::Value(Json::objectValue);
  }
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread changes only its own member and saves after releasing the lock, so the writes
    // really compete. Every save serialises after its thread's change, so the newest text holds 25
    // for all four threads, whichever of them finishes last.
    writers.emplace_back([store, t] {
      for (int i = 1; i <= kRounds; ++i) {
        {
          rtc::CritScope cs(store->lock());
          (*store)["counts"][std::to_string(t)] = i;
        }
        store->SavePrimary();
      }
    });
  }
  for (std::thread& writer : writers) writer.join();

  const Json::Value on_disk = SettingsStore::ReadSettingsFile(primary_);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(on_disk["counts"][std::to_string(t)], kRounds) << t;
  // The companion must match too: a last good write from an older save would bring back lost
  // counts during recovery.
  EXPECT_EQ(SettingsStore::ReadSettingsFile(primary_ + ".lastGoodWrite"), on_disk);
}

// The process dies after the new file is complete but before it replaces
// the old one: the old settings must come back whole at the next start.
TEST_F(SettingsStoreTest, CrashBeforeRenameLosesNothing) {
  WriteFile(primary_, Sealed(Doc("A")));
  WriteFile(secondary_, Sealed(Doc("A")));
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = testing_support::StartChild([&] {
    close(ready[0]);
    SettingsStore* store = SettingsStore::GetInstance(primary_, secondary_);
    {
      rtc::CritScope cs(store->lock());
      (*store)["tag"] = "B";
    }
    // One byte through the pipe tells the parent that the temporary file is complete. The hook
    // then never returns, which holds the child between the sync and the rename until it is
    // killed.
    SettingsStore::SetWriteHookForTesting([&](SettingsStore::WriteStep step, const std::string&) {
      if (step != SettingsStore::WriteStep::kBeforeRename) return;
      const char byte = 1;
      (void)!write(ready[1], &byte, 1);
      // pause() returns after a handled signal, hence the loop.
      for (;;) pause();
    });
    store->SaveAll();
    return 0;
  });
  // With the parent's write end closed, a child that dies early makes the read below return 0
  // instead of blocking for good.
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  // SIGKILL cannot be caught, so the child runs no teardown that would write or remove files.
  kill(child, SIGKILL);
  const int status = testing_support::WaitForChild(child);
  close(ready[0]);
  ASSERT_TRUE(WIFSIGNALED(status));

  // The hook stopped the first replacement, and the file left behind shows that SaveAll begins
  // with the secondary copy.
  EXPECT_TRUE(FileExists(secondary_ + ".tmp"));
  SettingsStore* store = SettingsStore::GetInstance(primary_, secondary_);
  EXPECT_EQ(Document(store), Doc("A"));
  EXPECT_TRUE(store->SaveAll());
  // A leftover temporary file must not block later saves: the next write starts a new one and
  // renames it away.
  EXPECT_FALSE(FileExists(secondary_ + ".tmp"));
}

// A change made just before exit, whose delayed write never ran, is in
// both copies after the store is destroyed.
TEST_F(SettingsStoreTest, ChangesJustBeforeExitSurvive) {
  WriteFile(primary_, Sealed(Doc("A")));
  WriteFile(secondary_, Sealed(Doc("A")));
  SettingsStore* store = SettingsStore::GetInstance(primary_, secondary_);
  {
    rtc::CritScope cs(store->lock());
    (*store)["tag"] = "B";
  }
  SettingsStore::DestroyInstance();

  Json::Value expected = Doc("A");
  expected["tag"] = "B";
  EXPECT_EQ(SettingsStore::ReadSettingsFile(secondary_), expected);
  EXPECT_EQ(SettingsStore::ReadSettingsFile(primary_), expected);
  store = SettingsStore::GetInstance(primary_, secondary_);
  EXPECT_EQ(Document(store), expected);
}

// Without data protection every copy is unsealed; a run that ends without
// writing its primary copy must still find its changes at the next start.
TEST_F(SettingsStoreTest, ChangesSurviveACrashWithoutDataProtection) {
  for (const std::string& path : {primary_, secondary_}) {
    WriteFile(path, DefaultKeyEnvelope(Doc("A")));
    // Two minutes back for both copies, so the secondary that the child writes is clearly newer
    // than the untouched primary. An unsealed copy that differs is accepted only then.
    const time_t written = time(nullptr) - 120;
    const timespec times[2] = {{written, 0}, {written, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  // Set after the files are prepared, because DefaultKeyEnvelope switches the failure off again.
  // It is set before the child starts and stays on for the parent's load.
  protection_.set_fail(true);
  const int status = testing_support::RunInChild([&] {
    SettingsStore* store = SettingsStore::GetInstance(primary_, secondary_);
    {
      rtc::CritScope cs(store->lock());
      (*store)["tag"] = "B";
    }
    // The default copy only, as the delayed save does; then the process
    // ends without its teardown.
    return store->Save(false) ? 0 : 1;
  });
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  SettingsStore* store = SettingsStore::GetInstance(primary_, secondary_);
  EXPECT_EQ(Document(store)["tag"], "B");
}

// A save of a document that is the one already in the file skips the
// write; a writer that serialised an older document before it must then
// not put that older one in the file.
TEST_F(SettingsStoreTest, AnOlderDocumentNeverLandsAfterANewerOne) {
  WriteFile(primary_, Sealed(Doc("A")));
  SettingsStore* store = SettingsStore::GetInstance(primary_, "");
  // Records A as the verified content of the file, which is what lets the later save of A be
  // skipped.
  ASSERT_TRUE(store->SavePrimary());

  std::atomic<bool> pause_next{true};
  std::promise<void> paused;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  SettingsStore::SetWriteHookForTesting([&](SettingsStore::WriteStep step, const std::string&) {
    // exchange lets only the first serialisation stop here. The main thread's own save passes
    // through the same hook and must not wait, or nobody would be left to release the older
    // writer.
    if (step != SettingsStore::WriteStep::kSerialised || !pause_next.exchange(false)) return;
    paused.set_value();
    released.wait();
  });
  {
    rtc::CritScope cs(store->lock());
    (*store)["tag"] = "B";
  }
  std::thread older([store] { store->SavePrimary(); });
  paused.get_future().wait();
  {
    rtc::CritScope cs(store->lock());
    (*store)["tag"] = "A";
  }
  // Suppose B was serialised as number 7; this A is then number 8. The write is skipped as
  // unchanged, yet 8 must still be noted as the file's serial, so that the released writer finds
  // its 7 outdated and drops B.
  EXPECT_TRUE(store->SavePrimary());
  release.set_value();
  older.join();

  EXPECT_EQ(SettingsStore::ReadSettingsFile(primary_), Doc("A"));
}

// The limit on reading is 16 MiB. Base64 turns every 3 bytes into 4, so 13 MiB of text becomes
// about 17.3 MiB, a file that could be written but would be refused at the next start. The save
// has to fail and leave the old file in place.
TEST_F(SettingsStoreTest, ADocumentTooLargeToReadBackIsNotWritten) {
  WriteFile(primary_, Sealed(Doc("A")));
  SettingsStore* store = SettingsStore::GetInstance(primary_, "");
  {
    rtc::CritScope cs(store->lock());
    // Below the limit as text, above it once sealed and encoded.
    (*store)["blob"] = std::string(13 * 1024 * 1024, 'x');
  }
  EXPECT_FALSE(store->SavePrimary());
  EXPECT_EQ(SettingsStore::ReadSettingsFile(primary_), Doc("A"));

  {
    rtc::CritScope cs(store->lock());
    store->RemoveMember("blob");
    (*store)["tag"] = "B";
  }
  // The earlier refusal leaves nothing behind that blocks the path: once the document is small
  // enough, it is written normally.
  EXPECT_TRUE(store->SavePrimary());
  EXPECT_EQ(SettingsStore::ReadSettingsFile(primary_)["tag"], "B");
}

// Fixed vectors pin the exact variant. FNV-1a mixes in each byte before multiplying, and swapping
// the two steps would already change the result for "a".
TEST(SettingsTextHashTest, Fnv1a64) {
  EXPECT_EQ(SettingsTextHash(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(SettingsTextHash("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(SettingsTextHash("foobar"), 0x85944171f73967e8ULL);
}

}  // namespace
}  // namespace kelvaron
