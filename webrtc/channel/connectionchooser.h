#ifndef WEBRTC_CHANNEL_CONNECTIONCHOOSER_H_
#define WEBRTC_CHANNEL_CONNECTIONCHOOSER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kelvaron {

class CricketConnectionWrapper;

// The channel's working lists of bonded connections. Order matters: ties go
// to the earlier entry everywhere.
using ConnectionList = std::vector<CricketConnectionWrapper*>;

enum ConnectionChooserType : int32_t {
  CONNECTION_CHOOSER_NONE = 0,
  CONNECTION_CHOOSER_ROUND_ROBIN = 1,
  CONNECTION_CHOOSER_LOWEST_LATENCY = 2,
  CONNECTION_CHOOSER_MINIMAX = 3,
  CONNECTION_CHOOSER_VARIABLE_MINIMAX = 4,
  CONNECTION_CHOOSER_REDUNDANT = 5,
  CONNECTION_CHOOSER_SPEED = 6,
  CONNECTION_CHOOSER_STREAMING = 7,
};

// "RR" ... "STR"; empty outside 1 to 7.
std::string ConnectionChooserTypeCode(int type);
// "Round Robin" ... "Streaming"; "Unknown" outside 1 to 7.
std::string ConnectionChooserTypeName(int type);
// The type whose code is exactly |code| (case included); 0 otherwise.
ConnectionChooserType ParseConnectionChooserType(const std::string& code);

// The one ranking of connections used wherever they are sorted: true when
// |a| ranks before |b|. Keys, first that separates decides: not poor, lower
// upload directional mode, lower effective priority, send estimate, MOS,
// sent loss, lower latency.
//
// Estimates, MOS and loss decide only on differences that matter (10 % of
// the larger estimate, 0.01 of MOS or loss). Tolerances applied pair by pair
// are not transitive, and std::sort with such a "less" is undefined, so each
// value is put on a fixed grid first: values in one cell never decide, values
// two cells apart always do. Estimates that are still growing (unsettled)
// are presumed at least as good as any settled one and share the first cell;
// an unknown MOS (0) likewise shares the cell ahead of every known MOS.
// The result is a strict weak order.
bool CompareConnections(const CricketConnectionWrapper* a, const CricketConnectionWrapper* b);
// Sorts |connections| by CompareConnections.
void SortConnections(ConnectionList& connections);

// Picks the write connection from the channel's filtered candidates.
//
// Thread: the main network thread; no locks.
class ConnectionChooser {
 public:
  explicit ConnectionChooser(ConnectionChooserType type) : type_(type) {}
  virtual ~ConnectionChooser() = default;
  ConnectionChooser(const ConnectionChooser&) = delete;
  ConnectionChooser& operator=(const ConnectionChooser&) = delete;

  // The connection to send a packet of |packet_size| bytes on, or nullptr.
  virtual CricketConnectionWrapper* Choose(ConnectionList& connections, uint32_t packet_size) = 0;
  // Called with the write connection right before each send on it.
  virtual void OnConnectionUsed(CricketConnectionWrapper* connection) {}
  virtual ConnectionChooserType GetMode() const { return type_; }
  virtual void SetMode(ConnectionChooserType mode) {}

  ConnectionChooserType type() const { return type_; }
  // The code (|short_form|) or display name of the type, followed by
  // " (<mode code>)" while the mode differs from the type.
  std::string GetName(bool short_form) const;

 private:
  const ConnectionChooserType type_;
};

// Any type outside 1 to 6 (0 and 7 included) makes a Streaming chooser.
std::unique_ptr<ConnectionChooser> CreateConnectionChooser(int type);

// The next connection in turn; the caller passes a non-empty list.
class RoundRobinConnectionChooser : public ConnectionChooser {
 public:
  RoundRobinConnectionChooser() : ConnectionChooser(CONNECTION_CHOOSER_ROUND_ROBIN) {}
  CricketConnectionWrapper* Choose(ConnectionList& connections, uint32_t packet_size) override;

 private:
  uint32_t next_index_ = 0;
};

// The lowest latency among the connections with a cost usage.
class LowestLatencyConnectionChooser : public ConnectionChooser {
 public:
  LowestLatencyConnectionChooser() : ConnectionChooser(CONNECTION_CHOOSER_LOWEST_LATENCY) {}
  CricketConnectionWrapper* Choose(ConnectionList& connections, uint32_t packet_size) override;
};

// The largest free congestion window.
class MinimaxConnectionChooser : public ConnectionChooser {
 public:
  MinimaxConnectionChooser() : ConnectionChooser(CONNECTION_CHOOSER_MINIMAX) {}
  CricketConnectionWrapper* Choose(ConnectionList& connections, uint32_t packet_size) override;
};

// A draw weighted by each connection's usable bandwidth. Each chooser draws
// from its own sequence, so choosers never share or disturb one.
class VariableMinimaxConnectionChooser : public ConnectionChooser {
 public:
  VariableMinimaxConnectionChooser();
  // A fixed seed, for reproducible draws.
  explicit VariableMinimaxConnectionChooser(uint32_t seed);
  CricketConnectionWrapper* Choose(ConnectionList& connections, uint32_t packet_size) override;

  // The weight the draw gives |connection| against reference estimate
  // |reference_mbps|.
  static double Weight(CricketConnectionWrapper* connection, double reference_mbps);

 protected:
  VariableMinimaxConnectionChooser(ConnectionChooserType type, uint32_t seed);

 private:
  // The next value to draw, 0 to 32767. Successive draws step by the
  // golden ratio of the range: uniform over the range as a random source
  // is, but spread evenly over any short run too, so a link of a quarter of
  // the weight gets about every fourth packet, not runs of them that its
  // queue and round trip make every flow wait for.
  uint32_t next_draw_;
};

// The best-ranked connection, when it can send. Sorts the caller's list.
class RedundantConnectionChooser : public ConnectionChooser {
 public:
  RedundantConnectionChooser() : ConnectionChooser(CONNECTION_CHOOSER_REDUNDANT) {}
  CricketConnectionWrapper* Choose(ConnectionList& connections, uint32_t packet_size) override;
};

// Weighted turns: every decision hands out each candidate's share of the
// total weight as credit and the used connection pays 1.0, so over many
// decisions each connection carries its share.
class SpeedConnectionChooser : public ConnectionChooser {
 public:
  SpeedConnectionChooser() : ConnectionChooser(CONNECTION_CHOOSER_SPEED) {}
  CricketConnectionWrapper* Choose(ConnectionList& connections, uint32_t packet_size) override;
  void OnConnectionUsed(CricketConnectionWrapper* connection) override;

  // The credit of connection |id|; 0 without an entry.
  double GetCreditForTesting(uint8_t id) const { return Credit(id); }
  size_t GetCreditEntriesForTesting() const { return credits_.size(); }

 private:
  double Credit(uint8_t id) const;

  std::vector<std::pair<uint8_t, double>> credits_;
  std::vector<std::pair<uint8_t, double>> shares_;
  bool pending_ = false;
};

// Variable Minimax whose reported mode the streaming manager switches
// between Speed and Redundant.
class StreamingConnectionChooser : public VariableMinimaxConnectionChooser {
 public:
  StreamingConnectionChooser();
  explicit StreamingConnectionChooser(uint32_t seed);
  ConnectionChooserType GetMode() const override { return mode_; }
  void SetMode(ConnectionChooserType mode) override { mode_ = mode; }

 private:
  ConnectionChooserType mode_ = CONNECTION_CHOOSER_SPEED;
};

}  // namespace kelvaron

#endif  // WEBRTC_CHANNEL_CONNECTIONCHOOSER_H_
