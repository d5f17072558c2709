#include "firewall/dnsleakfilter.h"

#include "firewall/nftsyntax.h"
#include "rtc/logging.h"

namespace kelvaron {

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
  text += "\t\t" + NftOwnMark() + " udp dport " + kNftDnsPorts + " accept\n";
  text += "\t\t" + NftOwnMark() + " tcp dport " + kNftDnsPorts + " accept\n";
  // The host's own resolver stub listens on loopback and forwards through
  // the adapters' servers, which the rules below judge.
  text += "\t\toifname \"lo\" accept\n";
  for (const auto& link : permitted) text += "\t\t" + NftOutputInterface(link.name, link.index) + " accept\n";
  text += "\t\tudp dport " + std::string(kNftDnsPorts) + " drop\n\t\ttcp dport " + kNftDnsPorts + " drop\n\t}\n}\n";
  return text;
}

int DnsLeakFilter::Start(uint32_t tunIndex) {
  std::vector<platform::IpHelper::Link> links;
  if (helper_.GetLinks(&links) != 0) {
    Stop();
    return kNoAdapterList;
  }
  std::vector<platform::IpHelper::Link> permitted;
  for (const auto& link : links) {
    // Every tun/tap adapter stands for the virtual adapters of the service
    // and of other VPN programs.
    if (static_cast<uint32_t>(link.index) == tunIndex || link.kind == "tun") permitted.push_back(link);
  }
  if (permitted.empty()) {
    Stop();
    return kNothingToPermit;
  }
  // A running set is replaced in the same transaction by the session that
  // owns it: no query meets a moment without the filter.
  const bool running = session_ != nullptr;
  if (!running) session_ = session_factory_();
  if (!session_) return kFailed;
  std::string text = RenderTable(permitted, NftUseOwnerFlag(*session_));
  if (running) text = "delete table inet " + std::string(kTableName) + "\n" + text;
  std::string error;
  if (!session_->Run(text, nullptr, &error)) {
    RTC_LOG(LS_ERROR) << "DNS leak filter rules refused: " << error;
    Stop();
    return kFailed;
  }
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
