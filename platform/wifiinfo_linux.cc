#include <linux/nl80211.h>
#include <netlink/attr.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>

#include <cstring>

#include "platform/wifiinfo.h"
#include "rtc/logging.h"

namespace platform {

namespace {

constexpr uint8_t kSsidElement = 0;

struct ScanResult {
  bool found = false;
  WifiInfo::Connection connection;
};

// The SSID element of a BSS's information elements; false when absent or
// when an element runs past the end.
bool FindSsid(const uint8_t* ies, int length, std::string* ssid) {
  int at = 0;
  while (at + 2 <= length) {
    const uint8_t id = ies[at];
    const uint8_t size = ies[at + 1];
    if (at + 2 + size > length) return false;
    if (id == kSsidElement) {
      ssid->assign(reinterpret_cast<const char*>(ies + at + 2), size);
      return true;
    }
    at += 2 + size;
  }
  return false;
}

int OnBss(nl_msg* msg, void* arg) {
  auto* result = static_cast<ScanResult*>(arg);
  genlmsghdr* header = static_cast<genlmsghdr*>(nlmsg_data(nlmsg_hdr(msg)));
  nlattr* attrs[NL80211_ATTR_MAX + 1];
  if (nla_parse(attrs, NL80211_ATTR_MAX, genlmsg_attrdata(header, 0), genlmsg_attrlen(header, 0), nullptr) < 0 ||
      !attrs[NL80211_ATTR_BSS]) {
    return NL_SKIP;
  }
  static nla_policy policy[NL80211_BSS_MAX + 1] = {};
  policy[NL80211_BSS_BSSID].type = NLA_UNSPEC;
  policy[NL80211_BSS_INFORMATION_ELEMENTS].type = NLA_UNSPEC;
  policy[NL80211_BSS_STATUS].type = NLA_U32;
  nlattr* bss[NL80211_BSS_MAX + 1];
  if (nla_parse_nested(bss, NL80211_BSS_MAX, attrs[NL80211_ATTR_BSS], policy) < 0) return NL_SKIP;
  if (!bss[NL80211_BSS_STATUS] || !bss[NL80211_BSS_BSSID] || nla_len(bss[NL80211_BSS_BSSID]) != 6) return NL_SKIP;
  const uint32_t status = nla_get_u32(bss[NL80211_BSS_STATUS]);
  if (status != NL80211_BSS_STATUS_ASSOCIATED && status != NL80211_BSS_STATUS_IBSS_JOINED) return NL_SKIP;
  std::memcpy(result->connection.bssid.data(), nla_data(bss[NL80211_BSS_BSSID]), 6);
  if (bss[NL80211_BSS_INFORMATION_ELEMENTS]) {
    FindSsid(static_cast<const uint8_t*>(nla_data(bss[NL80211_BSS_INFORMATION_ELEMENTS])),
             nla_len(bss[NL80211_BSS_INFORMATION_ELEMENTS]), &result->connection.ssid);
  }
  result->found = true;
  return NL_SKIP;
}

int OnFinish(nl_msg*, void* arg) {
  *static_cast<bool*>(arg) = true;
  return NL_STOP;
}

int OnError(sockaddr_nl*, nlmsgerr*, void* arg) {
  *static_cast<bool*>(arg) = true;
  return NL_STOP;
}

class Nl80211WifiInfo : public WifiInfo {
 public:
  bool QueryCurrentConnection(int interface_index, Connection* connection) override {
    nl_sock* sock = nl_socket_alloc();
    if (!sock) return false;
    ScanResult result;
    bool done = false;
    nl_msg* msg = nullptr;
    int family = -1;
    if (genl_connect(sock) == 0) family = genl_ctrl_resolve(sock, NL80211_GENL_NAME);
    // No nl80211 family: the machine has no wireless support, which is no
    // error worth a log line on every scan.
    if (family >= 0 && (msg = nlmsg_alloc()) != nullptr &&
        genlmsg_put(msg, NL_AUTO_PORT, NL_AUTO_SEQ, family, 0, NLM_F_DUMP, NL80211_CMD_GET_SCAN, 0) &&
        nla_put_u32(msg, NL80211_ATTR_IFINDEX, static_cast<uint32_t>(interface_index)) == 0) {
      nl_socket_modify_cb(sock, NL_CB_VALID, NL_CB_CUSTOM, OnBss, &result);
      nl_socket_modify_cb(sock, NL_CB_FINISH, NL_CB_CUSTOM, OnFinish, &done);
      nl_socket_modify_err_cb(sock, NL_CB_CUSTOM, OnError, &done);
      if (nl_send_auto(sock, msg) >= 0) {
        while (!done) {
          if (nl_recvmsgs_default(sock) < 0) break;
        }
      }
    }
    if (msg) nlmsg_free(msg);
    nl_socket_free(sock);
    if (!result.found) return false;
    *connection = result.connection;
    return true;
  }
};

}  // namespace

std::unique_ptr<WifiInfo> WifiInfo::Create() { return std::make_unique<Nl80211WifiInfo>(); }

}  // namespace platform
