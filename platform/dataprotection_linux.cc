/*
 * Seals and opens byte strings with AES-256-GCM under a 32-byte key held in a file. Protect and
 * Unprotect both get the key from GetKey, which reads the file until one read succeeds and from
 * then on answers from memory; a missing file is created for Protect but not for Unprotect. The
 * instance's mutex covers just that lookup, so the cipher work runs in parallel, on a copied key
 * and a context of its own. Default() builds the shared instance lazily, and changing the path
 * makes the next call build another.
 */
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/dataprotection.h"

namespace platform {

namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr uint8_t kBlobVersion = 1;
// The cipher calls take int lengths; stored secrets are far smaller.
constexpr size_t kMaxPlainSize = 1 << 30;

using Key = std::array<uint8_t, kKeySize>;

// "keys/machine.key" gives "keys", "/machine.key" gives "/", and a bare "machine.key" gives ".",
// so the result can always be passed to open or mkdir.
std::string ParentFolder(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A single read may return fewer bytes than asked, so the loop resumes at `done`. End of file (n
// == 0) before `size` bytes counts as failure.
bool ReadExactly(int fd, uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = read(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool WriteExactly(int fd, const uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// ENOENT when there is no key file; 0 and the key when it is sound; another
// errno when a file is there that must not be trusted.
int LoadKey(const std::string& path, Key* key) {
  // O_NOFOLLOW makes open fail on a symbolic link with an error other than ENOENT, so GetKey does
  // not take the link for a missing key and try to create one.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st;
  int error = 0;
  // The checks use the open descriptor, not the path, so the file examined is the very one read
  // below, even if the name is replaced meanwhile. For the mode, 0640 & 077 leaves 040 and is
  // refused, while 0600 leaves 0.
  if (fstat(fd, &st) != 0) {
    error = errno;
  } else if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0 ||
             st.st_size != static_cast<off_t>(kKeySize)) {
    error = EPERM;
  } else if (!ReadExactly(fd, key->data(), key->size())) {
    error = EIO;
  }
  close(fd);
  return error;
}

bool MakeFolders(const std::string& folder) {
  struct stat st;
  if (stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  // "/" and "." end the recursion: ParentFolder returns them unchanged, so going on would never
  // stop.
  if (errno != ENOENT || folder == "/" || folder == ".") return false;
  if (!MakeFolders(ParentFolder(folder))) return false;
  // EEXIST means that another process or thread made the folder after the stat above, which is as
  // good as having made it here.
  return mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

// Writes a new key under a private temporary name and links it into place:
// link() fails when another process got there first, and then its key wins.
int CreateKey(const std::string& path, Key* key) {
  if (!MakeFolders(ParentFolder(path))) return errno ? errno : EIO;
  Key fresh;
  if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) return EIO;
  // The temporary file sits in the key's own folder because link() cannot cross file systems.
  // mkostemp overwrites the X's in place, so `temp` then holds the real name for link and unlink.
  std::string temp = path + ".XXXXXX";
  // mkostemp creates the file with O_EXCL and mode 0600.
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  // The bytes are flushed before the link gives them their final name; otherwise a crash could
  // leave a key file with missing contents.
  const bool written = WriteExactly(fd, fresh.data(), fresh.size()) && fsync(fd) == 0;
  close(fd);
  int error = 0;
  if (!written) {
    error = EIO;
  } else if (link(temp.c_str(), path.c_str()) == 0) {
    // Flushing the folder makes the new name itself survive a crash. This is best effort: the key
    // is already usable, so a failure here is not reported.
    const int dir = open(ParentFolder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      fsync(dir);
      close(dir);
    }
    *key = fresh;
  } else if (errno == EEXIST) {
    error = LoadKey(path, key);
  } else {
    error = errno;
  }
  // Needed on success as well: the key file keeps its contents through the other link, and just
  // the temporary name goes.
  unlink(temp.c_str());
  // OPENSSL_cleanse is not optimised away, as a plain memset of a dying buffer may be.
  OPENSSL_cleanse(fresh.data(), fresh.size());
  return error;
}

struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

class MachineKeyDataProtection : public DataProtection {
 public:
  explicit MachineKeyDataProtection(std::string key_path) : key_path_(std::move(key_path)) {}
  ~MachineKeyDataProtection() override {
    if (key_) OPENSSL_cleanse(key_->data(), key_->size());
  }

  // `blob` is assigned only after every cipher step has succeeded, so a failed call leaves the
  // caller's string as it was.
  bool Protect(std::string_view plain, std::string* blob) override {
    if (plain.size() > kMaxPlainSize) return false;
    Key key;
    if (!GetKey(/*create=*/true, &key)) return false;
    std::array<uint8_t, kNonceSize> nonce;
    if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) return false;
    // A 20-byte text gives 1 + 12 + 20 + 16 = 49 bytes. GCM does not pad, so the cipher text is as
    // long as the text.
    std::vector<uint8_t> out(1 + kNonceSize + plain.size() + kTagSize);
    out[0] = kBlobVersion;
    std::copy(nonce.begin(), nonce.end(), out.begin() + 1);
    uint8_t* cipher = out.data() + 1 + kNonceSize;
    uint8_t* tag = cipher + plain.size();

    CipherContext ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    // The order is fixed by GCM: key and nonce, then the version byte as additional data (null
    // output pointer), then the text, and the tag only after the final step.
    const bool ok =
        ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) &&
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, out.data(), 1) &&
        EVP_EncryptUpdate(ctx.get(), cipher, &len, reinterpret_cast<const uint8_t*>(plain.data()),
                          static_cast<int>(plain.size())) &&
        EVP_EncryptFinal_ex(ctx.get(), cipher + len, &len) &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag);
    OPENSSL_cleanse(key.data(), key.size());
    if (!ok) return false;
    blob->assign(out.begin(), out.end());
    return true;
  }

  bool Unprotect(std::string_view blob, std::string* plain) override {
    // The shortest valid blob is 29 bytes, an empty text. This check also keeps the subtraction
    // for cipher_size from wrapping below zero.
    if (blob.size() < 1 + kNonceSize + kTagSize || blob.size() > kMaxPlainSize ||
        static_cast<uint8_t>(blob[0]) != kBlobVersion) {
      return false;
    }
    Key key;
    if (!GetKey(/*create=*/false, &key)) return false;
    const auto* bytes = reinterpret_cast<const uint8_t*>(blob.data());
    const uint8_t* nonce = bytes + 1;
    const uint8_t* cipher = nonce + kNonceSize;
    const size_t cipher_size = blob.size() - 1 - kNonceSize - kTagSize;
    std::vector<uint8_t> tag(cipher + cipher_size, cipher + cipher_size + kTagSize);
    // The spare byte keeps data() non-null for an empty text; with a null output pointer the
    // cipher would take the input as additional data.
    std::vector<uint8_t> out(cipher_size + 1);

    CipherContext ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    int final_len = 0;
    const bool ok =
        ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes, 1) &&
        EVP_DecryptUpdate(ctx.get(), out.data(), &len, cipher, static_cast<int>(cipher_size)) &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) &&
        EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &final_len) == 1;
    OPENSSL_cleanse(key.data(), key.size());
    if (!ok) {
      // Decryption writes its output before the tag is verified, so on failure these bytes are
      // unauthenticated and are wiped without reaching `plain`.
      OPENSSL_cleanse(out.data(), out.size());
      return false;
    }
    plain->assign(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(len + final_len));
    OPENSSL_cleanse(out.data(), out.size());
    return true;
  }

 private:
  // The key, read once and kept; created only when `create` is set, since an
  // unprotect has nothing to open without one.
  bool GetKey(bool create, Key* key) {
    // Held across the file access too, so that threads sharing an instance wait for one load or
    // creation instead of each starting its own.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!key_) {
      Key loaded;
      int error = LoadKey(key_path_, &loaded);
      // Only a missing file leads to creation. A refused one (EPERM, say) stays in place and fails
      // the call, and since failures are not remembered, the next call tries again.
      if (error == ENOENT && create) error = CreateKey(key_path_, &loaded);
      if (error != 0) return false;
      key_ = loaded;
      OPENSSL_cleanse(loaded.data(), loaded.size());
    }
    *key = *key_;
    return true;
  }

  const std::string key_path_;
  std::mutex mutex_;
  std::optional<Key> key_;
};

// Guards the globals below, which the static methods of DataProtection share.
std::mutex g_default_mutex;
std::string g_default_key_path = kDefaultMachineKeyPath;
DataProtection* g_default = nullptr;
DataProtection* g_testing = nullptr;
// Instances replaced by SetDefaultKeyPath stay alive for whoever holds them.
std::vector<DataProtection*>* g_retired = nullptr;

}  // namespace

// For euid 1000, "/srv/data" and "/srv/data/" both give "/srv/data/machine.key", and an empty
// folder gives "./machine.key".
std::string MachineKeyPathFor(const std::string& data_folder, unsigned euid) {
  if (euid == 0) return kDefaultMachineKeyPath;
  std::string folder = data_folder.empty() ? std::string(".") : data_folder;
  if (folder.back() != '/') folder += '/';
  return folder + kMachineKeyFileName;
}

std::unique_ptr<DataProtection> CreateMachineKeyDataProtection(const std::string& key_path) {
  return std::make_unique<MachineKeyDataProtection>(key_path);
}

// The testing instance wins over the shared one without replacing it, so the shared one is back
// once testing is reset to null.
DataProtection& DataProtection::Default() {
  std::lock_guard<std::mutex> lock(g_default_mutex);
  if (g_testing) return *g_testing;
  if (!g_default) g_default = CreateMachineKeyDataProtection(g_default_key_path).release();
  return *g_default;
}

void DataProtection::SetDefaultKeyPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_default_mutex);
  g_default_key_path = path;
  if (g_default) {
    if (!g_retired) g_retired = new std::vector<DataProtection*>();
    g_retired->push_back(g_default);
    g_default = nullptr;
  }
}

void DataProtection::SetDefaultForTesting(DataProtection* protection) {
  std::lock_guard<std::mutex> lock(g_default_mutex);
  g_testing = protection;
}

}  // namespace platform
