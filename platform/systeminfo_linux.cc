#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/systeminfo.h"

namespace platform {

namespace {

constexpr size_t kHostNameBufferSize = 256;

struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

std::string Sha256OfFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> ctx(EVP_MD_CTX_new());
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  char buffer[65536];
  while (ok) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    ok = EVP_DigestUpdate(ctx.get(), buffer, static_cast<size_t>(n));
  }
  close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!ok || !EVP_DigestFinal_ex(ctx.get(), digest, &size)) return std::string();
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 0x0F];
  }
  return hex;
}

class LinuxSystemInfo : public SystemInfo {
 public:
  explicit LinuxSystemInfo(std::string root) : root_(std::move(root)) {}

  std::string PlatformName() override { return "Linux"; }

  OsVersion GetOsVersion() override {
    OsVersion version;
    struct utsname name;
    if (uname(&name) == 0) {
      // "6.1.0-13-amd64": the kernel's major, minor and patch level.
      std::sscanf(name.release, "%u.%u.%u", &version.major, &version.minor, &version.build);
    }
    return version;
  }

  bool GetMachineModel(std::string* model, int* error) override {
    std::ifstream in(root_ + "/sys/class/dmi/id/product_name");
    std::string line;
    if (!in || !std::getline(in, line)) {
      *error = errno ? errno : EIO;
      return false;
    }
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    *model = line;
    return true;
  }

  ProbeAnswer HypervisorPresent() override {
    std::ifstream in(root_ + "/proc/cpuinfo");
    std::string line;
    while (in && std::getline(in, line)) {
      if (line.compare(0, 5, "flags") != 0) continue;
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::istringstream flags(line.substr(colon + 1));
      std::string flag;
      while (flags >> flag) {
        if (flag == "hypervisor") return ProbeAnswer::kYes;
      }
      return ProbeAnswer::kNo;
    }
    // No flags line (not an x86 processor) or no file: undecided.
    return ProbeAnswer::kFailed;
  }

  bool GetMemoryStatus(uint64_t* total_bytes, uint64_t* available_bytes) override {
    std::ifstream in(root_ + "/proc/meminfo");
    std::string key;
    uint64_t kib = 0;
    std::string unit;
    bool have_total = false;
    bool have_available = false;
    while (in >> key >> kib) {
      std::getline(in, unit);
      if (key == "MemTotal:") {
        *total_bytes = kib * 1024;
        have_total = true;
      } else if (key == "MemAvailable:") {
        *available_bytes = kib * 1024;
        have_available = true;
      }
    }
    return have_total && have_available && *total_bytes > 0;
  }

  bool GetCpuTimes(CpuTimes* times) override {
    std::ifstream in(root_ + "/proc/stat");
    std::string label;
    if (!(in >> label) || label != "cpu") return false;
    // user nice system idle iowait irq softirq steal; guest time is already
    // part of user.
    uint64_t fields[8] = {};
    for (uint64_t& field : fields) {
      if (!(in >> field)) return false;
    }
    uint64_t total = 0;
    for (uint64_t field : fields) total += field;
    const uint64_t idle = fields[3] + fields[4];
    times->total = total;
    times->busy = total - idle;
    return true;
  }

  bool GetExecutablePath(std::string* path) override {
    char buffer[4096];
    const ssize_t n = readlink((root_ + "/proc/self/exe").c_str(), buffer, sizeof(buffer));
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(buffer)) return false;
    path->assign(buffer, static_cast<size_t>(n));
    return true;
  }

  SignerInfo VerifyExecutableSigner(const std::string& path) override {
    SignerInfo info;
    info.executable_sha256 = Sha256OfFile(path);
    return info;
  }

  int GetHostName(std::string* name) override {
    char buffer[kHostNameBufferSize] = {};
    if (gethostname(buffer, sizeof(buffer) - 1) != 0) return errno;
    buffer[sizeof(buffer) - 1] = '\0';
    *name = buffer;
    return 0;
  }

 private:
  const std::string root_;
};

std::mutex g_default_mutex;
SystemInfo* g_testing = nullptr;

}  // namespace

std::unique_ptr<SystemInfo> CreateLinuxSystemInfo(const std::string& root) {
  return std::make_unique<LinuxSystemInfo>(root);
}

SystemInfo& SystemInfo::Default() {
  static SystemInfo* const system = CreateLinuxSystemInfo().release();
  std::lock_guard<std::mutex> lock(g_default_mutex);
  return g_testing ? *g_testing : *system;
}

void SystemInfo::SetDefaultForTesting(SystemInfo* info) {
  std::lock_guard<std::mutex> lock(g_default_mutex);
  g_testing = info;
}

}  // namespace platform
