#include "packetfiltering/trafficrulefilter.h"

namespace kelvaron::packetfiltering {

namespace {

struct ActionName {
  TrafficAction action;
  const char* name;
};
constexpr ActionName kActionNames[] = {
    {kTrafficActionFixedDelay, "fixed_delay"},   {kTrafficActionBypass, "bypass"},
    {kTrafficActionFirewall, "firewall"},        {kTrafficActionPriority, "priority"},
    {kTrafficActionRedundant, "redundant"},      {kTrafficActionVerboseLog, "verbose_log"},
    {kTrafficActionPep, "pep"},                  {kTrafficActionResidentialProxy, "residential_proxy"},
};

bool CarriesOneOf(const Json::Value& rule, const TrafficActions& actions) {
  if (!rule.isObject() || !rule["actions"].isArray()) return false;
  for (const Json::Value& action : rule["actions"]) {
    if (!action.isObject() || !action["type"].isString()) continue;
    const TrafficAction value = TrafficActionFromName(action["type"].asString());
    if (value != kTrafficActionNone && actions.hasAction(value)) return true;
  }
  return false;
}

}  // namespace

TrafficAction TrafficActionFromName(const std::string& name) {
  for (const ActionName& entry : kActionNames) {
    if (name == entry.name) return entry.action;
  }
  return kTrafficActionNone;
}

Json::Value TrafficRuleFilter::FilterRulesForActions(const Json::Value& rules, const TrafficActions& actions) {
  Json::Value selected(Json::arrayValue);
  if (!rules.isArray()) return selected;
  for (const Json::Value& rule : rules) {
    if (actions.empty() || CarriesOneOf(rule, actions)) selected.append(rule);
  }
  return selected;
}

bool TrafficRuleFilter::SetRulesForActions(const Json::Value& rules, const TrafficActions& actions) {
  Json::Value selected = FilterRulesForActions(rules, actions);
  if (selected == rules_) return false;
  rules_ = std::move(selected);
  return true;
}

}  // namespace kelvaron::packetfiltering
