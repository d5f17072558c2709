#include "quorvel/call.h"

#include <sstream>

namespace quorvel {

namespace {

struct Describer {
  std::ostringstream& out;

  template <typename T>
  void List(const std::vector<T>& items) {
    out << "[";
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) out << ",";
      (*this)(items[i]);
    }
    out << "]";
  }

  void operator()(bool v) { out << (v ? "true" : "false"); }
  void operator()(int64_t v) { out << v; }
  void operator()(uint64_t v) { out << v; }
  void operator()(int32_t v) { out << v; }
  void operator()(uint8_t v) { out << static_cast<int>(v); }
  void operator()(double v) { out << v; }
  void operator()(const std::string& v) { out << '"' << v << '"'; }
  void operator()(const PortEntry& v) { out << v.protocol << ":" << v.port << "-" << v.portRangeEnd; }
  void operator()(const SubnetEntry& v) { out << v.address << "/" << static_cast<int>(v.prefixLength); }
  void operator()(const DscpQueue& v) {
    out << "{" << static_cast<int>(v.dscp) << "," << v.priority << "," << v.replication << ","
        << static_cast<int>(v.retransmissions) << "}";
  }
  void operator()(const DaemonLogSettings& v) {
    out << "{" << v.fileSize << "," << v.filesPerDaemon << "," << v.totalFiles << "," << v.logLevel << "}";
  }
  template <typename T>
  void operator()(const std::vector<T>& v) {
    List(v);
  }
};

}  // namespace

std::string describeCall(const Call& call) {
  std::ostringstream out;
  if (call.edit != ListEdit::kNone) {
    out << (call.edit == ListEdit::kAdd ? "add from " : "rem from ") << call.readFunction << ": ";
  }
  out << call.function << "(";
  Describer describer{out};
  for (size_t i = 0; i < call.args.size(); ++i) {
    if (i) out << ", ";
    std::visit(describer, call.args[i]);
  }
  out << ")";
  if (!call.title.empty()) out << " -> " << call.title;
  return out.str();
}

}  // namespace quorvel
