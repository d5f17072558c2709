#include "net/tcp_cca.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>

#include <fstream>
#include <mutex>

#include "rtc/logging.h"

namespace kelvaron {

namespace {

constexpr char kConnectionSettings[] = "connection_settings";
constexpr char kTcpCcaKey[] = "tcp_cca";
constexpr char kBbrAlgorithm[] = "bbr";
// Where Linux keeps the algorithm new TCP sockets start with.
constexpr char kSystemDefaultPath[] = "/proc/sys/net/ipv4/tcp_congestion_control";
// Longest algorithm name the kernel takes (TCP_CA_NAME_MAX).
constexpr size_t kMaxAlgorithmName = 16;

std::string ErrorText(int error) {
  char buffer[256];
  return strerror_r(error, buffer, sizeof(buffer));
}

int SetAlgorithm(int socket, const std::string& name) {
  if (setsockopt(socket, IPPROTO_TCP, TCP_CONGESTION, name.data(),
                 static_cast<socklen_t>(name.size())) != 0)
    return errno;
  return 0;
}

// The socket's algorithm, or empty when it cannot be read.
std::string GetAlgorithm(int socket) {
  char name[kMaxAlgorithmName + 1] = {};
  socklen_t length = kMaxAlgorithmName;
  if (getsockopt(socket, IPPROTO_TCP, TCP_CONGESTION, name, &length) != 0) return {};
  return std::string(name, strnlen(name, length));
}

std::string SystemDefaultAlgorithm() {
  std::ifstream file(kSystemDefaultPath);
  std::string name;
  file >> name;
  return name;
}

TcpCcaResult ApplyBbr(int socket, bool live_change) {
  TcpCcaResult result;
  result.name = kBbrAlgorithm;
  int error = SetAlgorithm(socket, kBbrAlgorithm);
  if (error == 0) {
    result.status = TcpCcaResult::APPLIED;
    RTC_LOG(LS_INFO) << kBbrAlgorithm << " congestion control algorithm applied, fd: " << socket;
    return result;
  }
  result.status = TcpCcaResult::FAILED;
  result.error = static_cast<uint32_t>(error);
  if (live_change) {
    RTC_LOG(LS_ERROR) << kBbrAlgorithm << " congestion control algorithm is not available (err "
                      << error << ", " << ErrorText(error) << ")";
  } else {
    RTC_LOG(LS_ERROR) << kBbrAlgorithm
                      << " congestion control algorithm is not available, continuing anyway (err "
                      << error << ", " << ErrorText(error) << ")";
  }
  return result;
}

// A live socket that an earlier choice moved off the system's algorithm goes
// back to it; one already on it is left alone.
TcpCcaResult RestoreSystemDefault(int socket) {
  TcpCcaResult result;
  std::string system = SystemDefaultAlgorithm();
  std::string current = GetAlgorithm(socket);
  if (system.empty() || current.empty() || current == system) return result;
  result.name = system;
  int error = SetAlgorithm(socket, system);
  if (error == 0) {
    result.status = TcpCcaResult::APPLIED;
    RTC_LOG(LS_INFO) << "Restored " << system << " congestion control algorithm in place of "
                     << current << ", fd: " << socket;
  } else {
    result.status = TcpCcaResult::FAILED;
    result.error = static_cast<uint32_t>(error);
    RTC_LOG(LS_ERROR) << system << " congestion control algorithm could not be restored (err "
                      << error << ", " << ErrorText(error) << ")";
  }
  return result;
}

}  // namespace

std::pair<TcpCca, bool> ParseTcpCca(const std::string& text) {
  if (text == "auto") return {TCP_CCA_AUTO, true};
  if (text == "bbr") return {TCP_CCA_BBR, true};
  if (text == "system") return {TCP_CCA_SYSTEM, true};
  return {TCP_CCA_AUTO, false};
}

std::string TcpCcaName(uint32_t value) {
  switch (value) {
    case TCP_CCA_SYSTEM:
      return "system";
    case TCP_CCA_BBR:
      return "bbr";
    default:
      return "auto";
  }
}

TcpCcaResult ApplyTcpCca(int socket, bool live_change, uint32_t value) {
  if (socket < 0) return {};
  if (value == TCP_CCA_BBR) return ApplyBbr(socket, live_change);
  if (live_change) return RestoreSystemDefault(socket);
  return {};
}

TcpCcaResult ApplyTcpCcaSetting(int socket, const Json::Value& settings) {
  if (socket < 0) return {};
  std::string text = "auto";
  if (settings.isObject()) {
    const Json::Value& connection = settings[kConnectionSettings];
    if (connection.isObject() && connection[kTcpCcaKey].isString())
      text = connection[kTcpCcaKey].asString();
  }
  auto [value, valid] = ParseTcpCca(text);
  if (!valid) {
    static std::once_flag warned;
    std::call_once(warned, [&text] {
      RTC_LOG(LS_WARNING) << "Unknown tcp_cca value \"" << text
                          << "\" — treating as no-op (further unknown values this process will "
                             "be silently ignored)";
    });
    return {};
  }
  return ApplyTcpCca(socket, false, value);
}

}  // namespace kelvaron
