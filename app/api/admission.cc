#include "app/api/admission.h"

#include <libwebsockets.h>

#include <algorithm>

namespace kelvaron {
namespace {

// Non-browser clients name themselves with these; a web page cannot send
// them, since browsers set Origin themselves.
constexpr const char* kClientOrigins[] = {"easywsclient://", "wssharp://"};

std::vector<std::string> HostsFor(const std::string& address, int port) {
  const std::string suffix = ":" + std::to_string(port);
  std::vector<std::string> hosts = {"127.0.0.1" + suffix, "localhost" + suffix};
  if (!address.empty() && address != "127.0.0.1" && address != "localhost") hosts.push_back(address + suffix);
  return hosts;
}

bool Contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

bool CopyRequestHeader(lws* wsi, int token, std::string* value) {
  const auto index = static_cast<lws_token_indexes>(token);
  if (lws_hdr_total_length(wsi, index) <= 0) return false;
  char buffer[256] = {};
  const int length = lws_hdr_copy(wsi, buffer, sizeof(buffer), index);
  if (length <= 0) return false;
  // The whole value or nothing: read as C text, a value with a NUL inside
  // ("127.0.0.1:9330\0.evil.example") would compare as its harmless start.
  // No honest client sends a control byte in these headers.
  const std::string copied(buffer, static_cast<size_t>(length));
  for (const char c : copied) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  *value = copied;
  return true;
}

LocalAdmission::LocalAdmission(const std::string& bind_address, int port) : hosts_(HostsFor(bind_address, port)) {
  for (const std::string& host : hosts_) origins_.push_back("http://" + host);
  for (const std::string& host : HostsFor("", kDesktopUiPort)) origins_.push_back("http://" + host);
  for (const char* origin : kClientOrigins) origins_.push_back(origin);
}

bool LocalAdmission::IsAllowedHost(const std::string& host) const { return Contains(hosts_, host); }

bool LocalAdmission::IsAllowedOrigin(const std::string& origin) const { return Contains(origins_, origin); }

}  // namespace kelvaron
