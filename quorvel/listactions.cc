// The traffic lists of the firewall, the streaming and the streaming
// bypass, and the DSCP queues: "set" sends the items as the whole list;
// "add" and "rem" read the list the service holds now and send the new one
// whole. A change another client makes between the read and the set is
// overwritten: the service has no per-entry edit.
#include <memory>
#include <string>

#include "quorvel/actions.h"
#include "quorvel/listedit.h"
#include "quorvel/recordfields.h"
#include "quorvel/recordprint.h"

namespace quorvel {

namespace {

template <typename Settings, typename Callback>
struct ListFamily {
  Settings (*read)(KelvaronSDK_Handle, Callback, void*);
  Settings (*setDomains)(KelvaronSDK_Handle, uint16_t, const char (*)[kDomainWidth], Callback, void*);
  Settings (*setIPv4)(KelvaronSDK_Handle, uint16_t, const in_addr*, Callback, void*);
  Settings (*setIPv6)(KelvaronSDK_Handle, uint16_t, const in6_addr*, Callback, void*);
  Settings (*setPorts)(KelvaronSDK_Handle, uint16_t, const KelvaronSDK_ProtocolPortPair*, Callback, void*);
  char* (*writer)(Settings);
};

constexpr ListFamily<KelvaronSDK_FirewallSettingsResult, KelvaronSDK_FirewallSettingsCallback> kFirewall = {
    KelvaronSDK_getFirewallSettings, KelvaronSDK_setFirewallDomains, KelvaronSDK_setFirewallIPv4,
    KelvaronSDK_setFirewallIPv6,     KelvaronSDK_setFirewallPorts,   KelvaronSDK_firewallSettingsResultToJson};
constexpr ListFamily<KelvaronSDK_StreamingSettingsResult, KelvaronSDK_StreamingSettingsCallback> kStreaming = {
    KelvaronSDK_getStreamingSettings, KelvaronSDK_setStreamingDomains, KelvaronSDK_setStreamingIPv4,
    KelvaronSDK_setStreamingIPv6,     KelvaronSDK_setStreamingPorts,   KelvaronSDK_streamingSettingsResultToJson};
constexpr ListFamily<KelvaronSDK_LocalProxySettingsResult, KelvaronSDK_LocalProxySettingsCallback> kLocalProxy = {
    KelvaronSDK_getLocalProxySettings, KelvaronSDK_setLocalProxyDomains, KelvaronSDK_setLocalProxyIPv4,
    KelvaronSDK_setLocalProxyIPv6,     KelvaronSDK_setLocalProxyPorts,   KelvaronSDK_localProxySettingsResultToJson};

constexpr const char* kFamilyPrefixes[] = {"setFirewall", "setStreaming", "setLocalProxy"};
constexpr const char* kListSuffixes[] = {"Domains", "IPv4", "IPv6", "Ports"};

// The list word of a list call's name ("Domains" of "setFirewallDomains"),
// and its family's index; false for any other name.
bool SplitListCall(const std::string& function, size_t* family, std::string* list) {
  for (size_t f = 0; f < std::size(kFamilyPrefixes); ++f) {
    const std::string prefix = kFamilyPrefixes[f];
    if (function.compare(0, prefix.size(), prefix) != 0) continue;
    for (const char* suffix : kListSuffixes) {
      if (function.substr(prefix.size()) == suffix) {
        *family = f;
        *list = suffix;
        return true;
      }
    }
  }
  return false;
}

template <typename Settings, typename Callback>
int EditList(const Console& console, KelvaronSDK_Handle sdk, const ListFamily<Settings, Callback>& family,
             const std::string& list, const Call& call) {
  // Records of a hundred entries per list: kept off the stack.
  auto current = std::make_unique<Settings>();
  if (call.edit != ListEdit::kNone) {
    *current = family.read(sdk, nullptr, nullptr);
    if (current->result.error) {
      printError(console, current->result);
      return kExitCallFailed;
    }
  }
  auto result = std::make_unique<Settings>();
  if (list == "Ports") {
    const auto ports = toSdkPorts(editList(recordPorts(*current), call.arg<std::vector<PortEntry>>(0), call.edit));
    *result = family.setPorts(sdk, static_cast<uint16_t>(ports.size()), ports.data(), nullptr, nullptr);
  } else if (list == "Domains") {
    const TextFields<kDomainWidth> domains(
        editList(recordDomains(*current), call.arg<std::vector<std::string>>(0), call.edit));
    *result = family.setDomains(sdk, domains.count(), domains.data(), nullptr, nullptr);
  } else if (list == "IPv4") {
    const auto addresses = addressBytes<in_addr>(
        editList(recordIPv4(*current), call.arg<std::vector<std::string>>(0), call.edit), AF_INET);
    *result = family.setIPv4(sdk, static_cast<uint16_t>(addresses.size()), addresses.data(), nullptr, nullptr);
  } else {
    const auto addresses = addressBytes<in6_addr>(
        editList(recordIPv6(*current), call.arg<std::vector<std::string>>(0), call.edit), AF_INET6);
    *result = family.setIPv6(sdk, static_cast<uint16_t>(addresses.size()), addresses.data(), nullptr, nullptr);
  }
  return printRecord(console, *result, call.title.c_str(), family.writer);
}

}  // namespace

bool isListCall(const std::string& function) {
  size_t family = 0;
  std::string list;
  return SplitListCall(function, &family, &list);
}

int Actions::RunList(const Call& call) {
  size_t family = 0;
  std::string list;
  SplitListCall(call.function, &family, &list);
  switch (family) {
    case 0:
      return EditList(console_, sdk_, kFirewall, list, call);
    case 1:
      return EditList(console_, sdk_, kStreaming, list, call);
    default:
      return EditList(console_, sdk_, kLocalProxy, list, call);
  }
}

int Actions::RunDscpQueues(const Call& call) {
  std::vector<DscpQueue> queues = call.arg<std::vector<DscpQueue>>(0);
  if (call.edit != ListEdit::kNone) {
    const KelvaronSDK_DscpSettingsResult current = KelvaronSDK_getDscpSettings(sdk_, nullptr, nullptr);
    if (current.result.error) {
      printError(console_, current.result);
      return kExitCallFailed;
    }
    // A queue is named by its DSCP value: "add" keeps the queue the
    // service has for a value, "rem" drops the queues of the values given.
    auto has = [](const std::vector<DscpQueue>& list, uint8_t dscp) {
      for (const DscpQueue& q : list) {
        if (q.dscp == dscp) return true;
      }
      return false;
    };
    std::vector<DscpQueue> held;
    for (uint8_t i = 0; i < current.queueCount && i < std::size(current.dscpQueues); ++i) {
      const KelvaronSDK_DscpQueueSetting& q = current.dscpQueues[i];
      held.push_back({q.dscp, q.priority, q.replication, q.retransmissionAttempts});
    }
    std::vector<DscpQueue> next;
    for (const DscpQueue& q : held) {
      if (call.edit == ListEdit::kAdd || !has(queues, q.dscp)) next.push_back(q);
    }
    if (call.edit == ListEdit::kAdd) {
      for (const DscpQueue& q : queues) {
        if (!has(next, q.dscp) && next.size() < std::size(current.dscpQueues)) next.push_back(q);
      }
    }
    queues = next;
  }
  const auto sdkQueues = toSdkQueues(queues);
  return printRecord(console_,
                     KelvaronSDK_setDscpQueues(sdk_, static_cast<uint16_t>(sdkQueues.size()), sdkQueues.data(),
                                               nullptr, nullptr),
                     call.title.c_str(), KelvaronSDK_dscpSettingsResultToJson);
}

}  // namespace quorvel
