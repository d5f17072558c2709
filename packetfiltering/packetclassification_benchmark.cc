// Per-packet classification on the adapter path: the packet facts (host
// names on) and one traffic-rule match against 100 rules, for a full-size
// TCP packet. Target: under 500 ns per packet.
#include <benchmark/benchmark.h>

#include <string>

#include "base/packet.h"
#include "packetfiltering/filtertestutil.h"
#include "packetfiltering/packetfilteringtestutil.h"
#include "packetfiltering/packetinformation.h"
#include "packetfiltering/trafficrulefilter.h"

namespace kelvaron::packetfiltering {
namespace {

constexpr size_t kPacketLength = 1400;
constexpr int kRules = 100;

// 100 rules of every condition kind, none of which matches the packet: the
// rule index leaves none of them to try.
Json::Value HundredRules() {
  Json::Value rules(Json::arrayValue);
  for (int i = 0; i < kRules; ++i) {
    Json::Value condition;
    switch (i % 4) {
      case 0:
        condition["type"] = "ports";
        condition["value"][0]["proto"] = "tcp";
        condition["value"][0]["port"] = 1000 + i;
        condition["value"][1]["proto"] = "udp";
        condition["value"][1]["port"] = 2000 + i;
        condition["value"][1]["portRangeEnd"] = 2010 + i;
        break;
      case 1:
        condition["type"] = "ips";
        condition["value"][0] = "198.51.100." + std::to_string(i) + "/32";
        condition["value"][1] = "2001:db8:" + std::to_string(i) + "::/48";
        break;
      case 2:
        condition["type"] = "domains";
        condition["value"][0] = "service" + std::to_string(i) + ".example.org";
        condition["value"][1] = "cdn" + std::to_string(i) + ".example.net";
        break;
      default:
        condition["type"] = "dscp";
        condition["value"][0] = 40 + i % 20;
        break;
    }
    Json::Value rule;
    rule["id"] = "rule" + std::to_string(i);
    rule["actions"][0]["type"] = i % 2 ? "bypass" : "firewall";
    rule["conditions"][0] = condition;
    rules.append(rule);
  }
  return rules;
}

void Classify(benchmark::State& state, const std::vector<uint8_t>& payload) {
  Packet packet(2048);
  std::vector<uint8_t> bytes =
      filtertest::InnerPacketWithPayload({.protocol = 6, .destination_port = 443}, payload);
  kelvaron::testing::LoadPayload(&packet, bytes);
  TrafficRuleFilter filter;
  filter.SetRules(HundredRules());
  uint64_t matched = 0;
  for (auto _ : state) {
    PacketInformation info(&packet, 0x5db8d82200009c40ull, PacketInformation::kOutgoing, true);
    matched += filter.GetActions(info).mask();
    benchmark::DoNotOptimize(info);
  }
  benchmark::DoNotOptimize(matched);
  state.SetItemsProcessed(state.iterations());
}

void BM_ClassifyTcpData(benchmark::State& state) {
  // Application data of an established flow: no handshake to read.
  Classify(state, std::vector<uint8_t>(kPacketLength - 40, 0x17));
}
BENCHMARK(BM_ClassifyTcpData);

void BM_ClassifyTlsClientHello(benchmark::State& state) {
  // The first packet of a flow: the server name is read (and copied).
  std::vector<uint8_t> hello = filtertest::TlsClientHello(
      {filtertest::ServerNameExtension("www.example.org"), {0x0015, std::vector<uint8_t>(1000, 0)}});
  hello.resize(kPacketLength - 40, 0);
  Classify(state, hello);
}
BENCHMARK(BM_ClassifyTlsClientHello);

// The two halves on their own, to see where the time goes.
void BM_PacketFactsOnly(benchmark::State& state) {
  Packet packet(2048);
  kelvaron::testing::LoadPayload(&packet, filtertest::InnerPacketWithPayload(
                                              {.protocol = 6, .destination_port = 443},
                                              std::vector<uint8_t>(kPacketLength - 40, 0x17)));
  for (auto _ : state) {
    PacketInformation info(&packet, 1, PacketInformation::kOutgoing, true);
    benchmark::DoNotOptimize(info);
  }
}
BENCHMARK(BM_PacketFactsOnly);

void BM_RuleMatchOnly(benchmark::State& state) {
  TrafficRuleFilter filter;
  filter.SetRules(HundredRules());
  const PacketInformation info = filtertest::FlowFacts(6, "93.184.216.34", 443);
  for (auto _ : state) benchmark::DoNotOptimize(filter.GetActions(info).mask());
}
BENCHMARK(BM_RuleMatchOnly);

// The index's worst case: 100 rules that all match every TCP packet, so
// every one is a candidate; the answer is whole once both of their actions
// are in, and the rest are not tried.
void BM_RuleMatchEveryRuleMatches(benchmark::State& state) {
  Json::Value rules(Json::arrayValue);
  for (int i = 0; i < kRules; ++i) {
    Json::Value port;
    port["proto"] = "tcp";
    port["port"] = 0;
    Json::Value values(Json::arrayValue);
    values.append(port);
    rules.append(TrafficRuleFilter::MakeRule("ports", values, i % 2 ? "bypass" : "firewall"));
  }
  TrafficRuleFilter filter;
  filter.SetRules(rules);
  const PacketInformation info = filtertest::FlowFacts(6, "93.184.216.34", 443);
  for (auto _ : state) benchmark::DoNotOptimize(filter.GetActions(info).mask());
}
BENCHMARK(BM_RuleMatchEveryRuleMatches);

}  // namespace
}  // namespace kelvaron::packetfiltering
