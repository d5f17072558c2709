/*
 * Runs the machine-key implementation against real files in a temporary folder. The fixture gives
 * each test a path whose parent folder does not exist yet; a test either lets Protect create the
 * key there or plants a key file first with WriteKeyFile. Separate instances on one path stand for
 * separate runs of the program, since they share nothing but the file.
 */
#include "platform/dataprotection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace platform {
namespace {

namespace fs = std::filesystem;

// Takes two digits per byte, so "0a1f" gives the bytes 0a and 1f; a trailing odd digit is dropped.
std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

class DataProtectionTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests running in parallel out of each other's folders.
    folder_ = fs::temp_directory_path() /
              ("kelvaron_dp_" + std::to_string(getpid()) + "_" +
               testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    // The "keys" level is left uncreated on purpose of the first test, which checks the mode of
    // the folder that Protect makes.
    key_path_ = (folder_ / "keys" / "machine.key").string();
  }
  void TearDown() override { fs::remove_all(folder_); }

  void WriteKeyFile(const std::string& bytes, mode_t mode) {
    fs::create_directories(fs::path(key_path_).parent_path());
    std::ofstream(key_path_, std::ios::binary) << bytes;
    // The stream creates the file with a mode that depends on the umask, so the wanted mode is set
    // explicitly.
    chmod(key_path_.c_str(), mode);
  }

  fs::path folder_;
  std::string key_path_;
};

TEST_F(DataProtectionTest, RoundTripCreatesAPrivateMachineKey) {
  std::unique_ptr<DataProtection> protection = CreateMachineKeyDataProtection(key_path_);
  std::string first;
  std::string second;
  ASSERT_TRUE(protection->Protect(std::string("secret\0", 7), &first));
  ASSERT_TRUE(protection->Protect(std::string("secret\0", 7), &second));
  EXPECT_NE(first, second);  // a fresh nonce each time
  EXPECT_EQ(first.size(), 1 + 12 + 7 + 16u);

  struct stat st;
  ASSERT_EQ(stat(key_path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(st.st_uid, geteuid());
  ASSERT_EQ(stat(fs::path(key_path_).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // One entry means that the temporary name used while creating the key has been removed.
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(key_path_).parent_path()), {}), 1);

  // Another instance (another run of the service) reads the same key.
  std::unique_ptr<DataProtection> later = CreateMachineKeyDataProtection(key_path_);
  std::string plain;
  ASSERT_TRUE(later->Unprotect(first, &plain));
  EXPECT_EQ(plain, std::string("secret\0", 7));
  ASSERT_TRUE(later->Unprotect(second, &plain));

  std::string empty_blob;
  ASSERT_TRUE(later->Protect("", &empty_blob));
  ASSERT_TRUE(later->Unprotect(empty_blob, &plain));
  EXPECT_EQ(plain, "");
}

TEST_F(DataProtectionTest, AnyChangeToABlobIsDetected) {
  std::unique_ptr<DataProtection> protection = CreateMachineKeyDataProtection(key_path_);
  std::string blob;
  ASSERT_TRUE(protection->Protect("kelvaron_oauth_token", &blob));
  std::string plain = "untouched";
  for (size_t i = 0; i < blob.size(); ++i) {
    std::string changed = blob;
    // Flips the lowest bit. At byte 0 this turns version 1 into 0, which is rejected before any
    // decryption; from byte 1 on, it is the tag check that has to catch the change in nonce,
    // cipher text or tag.
    changed[i] ^= 0x01;
    EXPECT_FALSE(protection->Unprotect(changed, &plain)) << "byte " << i;
  }
  // Changing the length moves the point where the last 16 bytes are taken as the tag, so both
  // cipher text and tag come out different.
  EXPECT_FALSE(protection->Unprotect(blob.substr(0, blob.size() - 1), &plain));
  EXPECT_FALSE(protection->Unprotect(blob + "x", &plain));
  EXPECT_FALSE(protection->Unprotect("", &plain));
  EXPECT_EQ(plain, "untouched");

  // A blob of another machine does not open here.
  std::unique_ptr<DataProtection> other =
      CreateMachineKeyDataProtection((folder_ / "other.key").string());
  EXPECT_FALSE(other->Unprotect(blob, &plain));
}

TEST_F(DataProtectionTest, OpensBlobsMadeByAnIndependentImplementation) {
  // Key 00 01 .. 1f; blob from AES-256-GCM built from the openssl command
  // line's AES and a separate GHASH: version 1, nonce 00..0b, the text
  // "kelvaron_password" with its NUL, tag.
  std::string key;
  for (int i = 0; i < 32; ++i) key += static_cast<char>(i);
  WriteKeyFile(key, 0600);
  // 47 bytes: 1 of version, 12 of nonce, 18 of cipher text and 16 of tag. A fixed blob pins the
  // format, which a round trip alone would not, as both directions could change together.
  const std::string blob = FromHex(
      "01000102030405060708090a0b2c67ba6da497ad75d231f6f8c29e171fe7d6f11dfe179a2f5b03080e2446c8"
      "7131f3");
  std::string plain;
  ASSERT_TRUE(CreateMachineKeyDataProtection(key_path_)->Unprotect(blob, &plain));
  EXPECT_EQ(plain, std::string("kelvaron_password\0", 18));
}

TEST_F(DataProtectionTest, UntrustworthyKeyFilesAreRefused) {
  // A key of the right size, so that each case below breaks just one rule: the mode in the first
  // two, the length in the others.
  std::string key(32, 'k');
  const struct {
    const char* what;
    std::string bytes;
    mode_t mode;
  } cases[] = {
      {"group readable", key, 0640},
      {"world readable", key, 0604},
      {"short", key.substr(0, 31), 0600},
      {"long", key + "k", 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the previous case's file, so that its mode and contents cannot carry over.
    fs::remove_all(folder_);
    WriteKeyFile(c.bytes, c.mode);
    std::unique_ptr<DataProtection> protection = CreateMachineKeyDataProtection(key_path_);
    std::string blob;
    EXPECT_FALSE(protection->Protect("x", &blob));
    // Forty bytes of value 1 pass the length check (at least 29) and the version check, so the
    // refusal comes from the key file and not from the blob's shape.
    EXPECT_FALSE(protection->Unprotect(std::string(40, '\1'), &blob));
  }

  // A key file of another user (only root can make one).
  if (geteuid() == 0) {
    fs::remove_all(folder_);
    WriteKeyFile(key, 0600);
    ASSERT_EQ(chown(key_path_.c_str(), 65534, 65534), 0);
    std::string blob;
    EXPECT_FALSE(CreateMachineKeyDataProtection(key_path_)->Protect("x", &blob));
  }

  // A symbolic link in place of the key file.
  fs::remove_all(folder_);
  // The link's target is itself an acceptable key file, so the refusal can be due only to the
  // link.
  WriteKeyFile(key, 0600);
  const std::string link = (folder_ / "link.key").string();
  fs::create_symlink(key_path_, link);
  std::string blob;
  EXPECT_FALSE(CreateMachineKeyDataProtection(link)->Protect("x", &blob));
}

TEST_F(DataProtectionTest, UnprotectWithoutAKeyCreatesNone) {
  std::string plain;
  // The blob is well formed enough to reach the key lookup, which is where a file could be created
  // by mistake.
  EXPECT_FALSE(
      CreateMachineKeyDataProtection(key_path_)->Unprotect(std::string(40, '\1'), &plain));
  EXPECT_FALSE(fs::exists(key_path_));
}

TEST_F(DataProtectionTest, ConcurrentFirstUsesAgreeOnOneKey) {
  constexpr int kThreads = 8;
  // Sized before the threads start: each thread writes its own element, and the vector does not
  // reallocate under them.
  std::vector<std::string> blobs(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([this, i, &blobs] {
      // Each thread has its own instance and so its own mutex; agreement on the key has to come
      // from the file system.
      CreateMachineKeyDataProtection(key_path_)->Protect("same secret", &blobs[i]);
    });
  }
  for (std::thread& t : threads) t.join();
  std::unique_ptr<DataProtection> reader = CreateMachineKeyDataProtection(key_path_);
  for (const std::string& blob : blobs) {
    std::string plain;
    // A blob sealed under a key that lost the race would fail here, because the reader has only
    // the key that was linked into place.
    ASSERT_TRUE(reader->Unprotect(blob, &plain));
    EXPECT_EQ(plain, "same secret");
  }
  // No temporary key file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(key_path_).parent_path()), {}), 1);
}

}  // namespace
}  // namespace platform
