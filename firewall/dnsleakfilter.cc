#include "firewall/dnsleakfilter.h"

#include "firewall/nftsyntax.h"
#include "rtc/logging.h"

namespace kelvaron {

namespace {
constexpr const char* kDnsPorts = "{ 53, 853 }";
}  // namespace

DnsLeakFilter::DnsLeakFilter(platform::IpHelper* ipHelper, SessionFactory sessionFactory)
    : helper_(ipHelper ? *ipHelper : platform::IpHelper::Default()),
      session_factory_(sessionFactory ? std::move(sessionFactory) : [] { return platform::NftSession::Create(); }) {
  // Only a kernel without owner tables leaves this table behind a crash.
  if (auto sweeper = session_factory_()) sweeper->Run(NftDropTable(kTableName), nullptr, nullptr);
}

DnsLeakFilter::~DnsLeakFilter() { Stop(); }

std::string DnsLeakFilter::RenderTable(const std::vector<platform::IpHelper::Link>& permitted, bool owner) {
  std::string text = "table inet " + std::string(kTableName) + " {\n";
  if (owner) text += "\tflags owner\n";
  text += "\tchain output {\n\t\ttype filter hook output priority filter; policy accept;\n";
  // Port 53 and DNS over TLS or QUIC (853): a resolver that upgrades to an
  // encrypted transport must not carry the queries around the tunnel.
  text += "\t\t" + NftOwnMark() + " udp dport " + kDnsPorts + " accept\n";
  text += "\t\t" + NftOwnMark() + " tcp dport " + kDnsPorts + " accept\n";
  // The host's own resolver stub listens on loopback and forwards through
  // the adapters' servers, which the rules below judge.
  text += "\t\toifname \"lo\" accept\n";
  for (const auto& link : permitted) text += "\t\t" + NftOutputInterface(link.name, link.index) + " accept\n";
  text += "\t\tudp dport " + std::string(kDnsPorts) + " drop\n\t\ttcp dport " + kDnsPorts + " drop\n\t}\n}\n";
  return text;
}

int DnsLeakFilter::Start(uint32_t tunIndex) {
  Stop();
  std::vector<platform::IpHelper::Link> links;
  if (helper_.GetLinks(&links) != 0) return kNoAdapterList;
  permitted_.clear();
  for (const auto& link : links) {
    // Every tun/tap adapter stands for the virtual adapters of the service
    // and of other VPN programs.
    if (static_cast<uint32_t>(link.index) == tunIndex || link.kind == "tun") permitted_.push_back(link);
  }
  if (permitted_.empty()) return kNothingToPermit;
  session_ = session_factory_();
  if (!session_) return kFailed;
  std::string error;
  if (!session_->Run(RenderTable(permitted_, NftUseOwnerFlag(*session_)), nullptr, &error)) {
    RTC_LOG(LS_ERROR) << "DNS leak filter rules refused: " << error;
    session_.reset();
    permitted_.clear();
    return kFailed;
  }
  permitted_.clear();
  return kStarted;
}

bool DnsLeakFilter::Stop() {
  if (!session_) return true;
  std::string error;
  const bool ok = session_->Run("delete table inet " + std::string(kTableName) + "\n", nullptr, &error);
  if (!ok) RTC_LOG(LS_ERROR) << "DNS leak filter table not deleted: " << error;
  // Ending the session removes an owner table in any case.
  session_.reset();
  return ok;
}

}  // namespace kelvaron
