#ifndef WEBRTC_CHANNEL_FLOWPLACEMENT_H_
#define WEBRTC_CHANNEL_FLOWPLACEMENT_H_

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include "webrtc/channel/connectionchooser.h"

namespace kelvaron {

// The links of |connections| whose round trip is close to the shortest
// one: what a flow kept on its quick links may use. A link without a round
// trip yet counts as quick, unless its connectivity checks found its path
// over 200 ms longer than the shortest. All of them when their round trips
// are alike.
ConnectionList QuickLinks(const ConnectionList& connections);
// The links of |connections| that are not quick: what a flow moved off the
// quick links uses.
ConnectionList SlowLinks(const ConnectionList& connections);
// Tells each link of |connections| whether it is clearly slower than the
// others, one of the slow links (CricketConnectionWrapper::SetSlowLink);
// true when one is.
bool MarkSlowLinks(const ConnectionList& connections);
// What the quick links of |connections| carry together, bytes a second; 0
// while one of them is still in its start-up. |settled|, when given, tells
// whether every quick link's estimate is past its start-up's last,
// overshooting rounds.
double QuickLinksCapacity(const ConnectionList& connections, bool* settled = nullptr);
// Ends the start-up of each quick link of |connections| that stalled in it
// (CricketConnectionWrapper::IsStartupStalled) while a slow link has
// settled; returns how many it ended.
int EndStalledQuickStartups(const ConnectionList& connections);

// The slow links of |connections| still in their start-up: they carry
// copies of what the others carry, not the flows' own packets, until they
// settle.
ConnectionList StartingSlowLinks(const ConnectionList& connections);
// Whether such a link takes a copy of |packet_size| bytes now: while its
// flight stays under twice what it delivers a round trip, so that it grows
// round by round without overfilling its path.
bool TakesStartupCopy(const CricketConnectionWrapper* c, uint32_t packet_size);
// Whether copies stay off |c|, a link of |connections|: when its round
// trip stands over 200 ms above the shortest and its sockets hold what
// they are given (CricketConnectionWrapper::IsHeldBySockets). A copy
// written there waits behind the ones before it and arrives long after
// what it would repair.
bool KeepsCopiesOff(CricketConnectionWrapper* c, const ConnectionList& connections);

// Sets aside the links of |connections| that cannot send now (window,
// pacing credit, blocked sends), but for a quick link still in its
// start-up that only its pace holds back: the packet waits the moment for
// its credit there instead of going on a slower link. With
// |several_flows| sending (FlowPlacement::SeveralFlowsSending) and every
// slow link still in its start-up too, such a link stays whatever holds it.
// So does a settled quick link when the quickest slow link still in its
// start-up is over 200 ms longer and would deliver the packet later than
// the quick link once it frees.
void LeaveOutUnableLinks(ConnectionList& connections, uint32_t packet_size, bool several_flows = false);

// Narrows |connections| to those that can send a packet of |packet_size|
// now and would deliver it about as early as the earliest of them: one way
// (half the shortest round trip) plus the time the link's queue beyond its
// path takes to drain at its rate. A quick link still in its start-up
// stays unless another one starting up is quicker by its one way (for a
// link that has carried nothing yet, half what its checks read); a slow
// one in its start-up goes (see StartingSlowLinks). A quick link that
// LeaveOutUnableLinks keeps counts as one that can send.
void KeepEarliestArrivals(ConnectionList& connections, uint32_t packet_size, bool several_flows = false);

// How long the adapter holds a flow's acknowledgements back
// (TunWriter::SetAckDelayMs) over links whose shortest round trips are
// |round_trips_ms| (0: not measured yet), in ms.
//
// A delivery-rate TCP (BBR) keeps in flight twice its rate times the
// shortest round trip it has seen, and that it sees on the quick link
// alone: its handshake and its first packets cross it empty. Spread over
// links of unlike delays, its packets reach the far end's in-order hand-over
// at the slow link's one way and its acknowledgements come back on the
// quick one, a round trip of q / 2 + s / 2 against its shortest q; from s =
// 3q on its window no longer covers it, and it settles on the links it can
// reach. Held back by d, each acknowledgement raises both by d, and the
// window covers the path once 2 (q + d) >= (q + s) / 2 + d: d = s / 2 - 1.5 q
// for the slowest link s that needs at most kMaxAckDelayMs. A link that
// needs more is left to the bonding filter: a flow would wait that long on
// every round trip for what it can carry.
int AckDelayMs(const std::vector<int>& round_trips_ms);
constexpr int kMaxAckDelayMs = 25;

// The round trip |c| counts with in AckDelayMs: the shortest it measured
// or, before it carried anything, what its connectivity checks read; its
// latest reading where that is lower; 0 when it has none. A TCP link's
// latest reading is its socket's smoothed round trip, which before the
// link carries data has only its handshake's exchanges to go by: on paths
// of 20, 60 and 100 ms a new tunnel's sockets read 33, 101 and 167 ms, the
// slowest seemed out of reach, and for the tunnel's first 2 s the delay
// came out at 13 ms instead of 20.
int AckDelayRoundTrip(const CricketConnectionWrapper* c);

// Whether the tunnel of |links| (told apart by port) spans two networks
// or more and one of them has no link among |counted| with a round trip
// (AckDelayRoundTrip, or a latency sample: a path under a millisecond
// reads 0). A new tunnel reports itself connected on its first link,
// while its slower ones are still coming up; until each has a round trip
// the delay they need is not known, and a flow whose handshake crosses
// meanwhile keeps a window for the quick link's round trip for 10 s (41
// Mbit/s over 40 + 20 + 10 Mbit/s at 10 / 30 / 50 ms against 58 once they
// are known). One network has no spread of delays to wait for.
bool AwaitsNetworkRoundTrip(const ConnectionList& links, const ConnectionList& counted);
// How long after its first link a tunnel holds acknowledgements
// kMaxAckDelayMs while AwaitsNetworkRoundTrip.
constexpr int64_t kUnmeasuredAckDelayMs = 1000;

// The acknowledgement delay the adapter is given: the largest AckDelayMs of
// the last kWindowMs. A sender keeps the shortest round trip it saw over
// about that long, so one pass's lower figure (a round trip read on a
// quiet link, a link gone for a moment) would shorten the window of every
// flow that started meanwhile for all that time.
class AckDelayFilter {
 public:
  static constexpr int64_t kWindowMs = 10000;
  int Update(int delay_ms, int64_t now_ms) {
    if (delay_ms >= delay_ms_ || now_ms - since_ms_ >= kWindowMs) {
      delay_ms_ = delay_ms;
      since_ms_ = now_ms;
    }
    return delay_ms_;
  }

 private:
  int delay_ms_ = 0;
  int64_t since_ms_ = 0;
};

// Flows held to some links that found them full, waiting for them to free.
// The links free a packet or two at a time and the flow read first takes
// it; the others find them full again and wait behind it. Each release
// starts one flow further on, so that every waiting flow takes its turn:
// released always in one order, the first flow carried all the links could
// take and the others starved until their senders timed out.
class WaitingFlows {
 public:
  // |flow| found its links full; a flow already waiting keeps its place.
  void Add(uint64_t flow) {
    if (std::find(flows_.begin(), flows_.end(), flow) == flows_.end()) flows_.push_back(flow);
  }
  // Appends every waiting flow to |released|, in the order they are best
  // read in, and forgets them.
  void Release(std::vector<uint64_t>* released) {
    if (flows_.size() > 1) std::rotate(flows_.begin(), flows_.begin() + 1, flows_.end());
    released->insert(released->end(), flows_.begin(), flows_.end());
    flows_.clear();
  }
  bool empty() const { return flows_.empty(); }

 private:
  std::vector<uint64_t> flows_;
};

// Which links a flow's packets may use.
enum class FlowLinks {
  kQuick,  // the quick links only
  kEvery,  // every link, the quick ones first
  kSlow,   // the slow links only
};

// Decides, flow by flow, whether a flow's packets may go on every link,
// only on the quick ones, or only on the slow ones.
//
// The far end hands a flow's packets over in order, so once a slow link
// carries a share of a flow, every packet of it waits for that link: the
// flow sees the slow path's round trip. A flow whose window does not grow
// with its round trip (a loss-based TCP whose start-up ended early) then
// carries less over all the links than over the quick ones alone.
//
// Each flow starts spread over every link: its start-up then finds the
// rate and the round trip of every link together, and a TCP's window, once
// its start-up is over, grows no further with a round trip it did not see
// then (spread only after a start-up on the quick links, a delivery-rate
// TCP stayed near what it found there, and a loss-based one under it). At
// its trial's end it stays while the flows on the quick links, itself
// among them, carry about what those links would; short of that it goes
// back to them and is held there like a flow whose spread failed.
//
// A flow on the quick links that fills them (its own rate, or the kept
// flows' rates together, near what the quick links carry) is spread over
// every link, and its rate there is measured against the rate it had on
// the quick links alone. A flow that carries less spread goes back to the
// quick links for a hold time that doubles with each failed try; one that
// carries as much stays spread. Several flows spread one at a
// time while the quick links stay full: a spread flow still sends most of
// its packets on the quick links, so the kept flows alone need not fill them
// for one more to be needed on the others.
//
// Spread flows share one fault: every one of them waits for the slow path.
// Where several flows fill the quick links, one of them is moved to the slow
// links instead, a flow spread from its start as well: it sees only the
// slow path, in order, and the others, the spread ones brought back, grow
// into what it left on the quick links. It is judged by its own rate against
// its rate on the quick links (or spread, for a flow spread from its
// start), at its trial's end (the slow links it goes
// to, fed nothing before, run their own start-ups first) and against half of
// that rate only (the others took its place, so the bond gains by whatever
// it carries); failing, it goes back and is held like a spread flow. It goes
// back without a hold once the others no longer fill the quick links (they
// stopped). One flow at a time is moved, and none is spread beside it: a
// spread flow's share of the slow links would only make it wait there
// behind the moved one.
//
// Rates are what each flow handed the channel over each period: a flow
// clocked by its acknowledgements sends what it gets delivered. A period
// ends early, from half its length on, once the flows fill the quick links
// and one is due to move: judged only at the period's end, the move came
// 150-350 ms after the quick links' start-up had ended, while the flows'
// packets queued behind those links and the slow ones carried copies.
//
// Thread: the main network thread; no locks.
class FlowPlacement {
 public:
  static constexpr int64_t kPeriodMs = 500;
  // Flows near this share of the quick links' capacity try every link.
  static constexpr double kFillShare = 0.8;
  // Only a flow of at least this share of the quick links' capacity gains
  // from more links.
  static constexpr double kSpreadShare = 0.1;
  // A spread flow is judged over a trial of this many periods: it keeps
  // every link when it carried at least kKeepShare of its rate on the quick
  // links alone, over the trial or over its last two periods. One that falls below kCollapseShare of it over two
  // periods goes back at once, in the trial or after it.
  static constexpr int kTrialPeriods = 8;
  static constexpr double kKeepShare = 0.95;
  static constexpr double kCollapseShare = 0.6;
  // After its trial a spread flow is judged the same way over every this
  // many periods: its window, set by the quick links' round trip, can shrink
  // round by round with what it delivers over the longer path, so a flow
  // that passed its trial on the rate its start-up left it could slide
  // under its rate on the quick links for good, above the collapse mark.
  static constexpr int kJudgePeriods = 4;
  // A moved flow stays while it carries at least this share of its rate on
  // the quick links, over its trial or its last two periods after it.
  static constexpr double kMovedKeepShare = 0.5;
  // A moved flow goes back once the flows on the quick links carry less
  // than this share of them.
  static constexpr double kIdleShare = 0.5;
  static constexpr int64_t kFirstHoldMs = 8000;
  static constexpr int64_t kLongestHoldMs = 64000;
  // A flow silent this long is forgotten.
  static constexpr int64_t kForgetMs = 10000;
  // How often, from half a period on, whether a move is due is asked.
  static constexpr int64_t kMoveCheckMs = 25;

  // Which links |flow|'s next packet may use, when the quick links carry
  // |quick_capacity| bytes a second together (0: not known yet), a figure
  // a flow spread from its start is judged against only once
  // |capacity_settled|. Flow 0 (packets of no flow) goes on every link.
  FlowLinks LinksFor(uint16_t flow, double quick_capacity, int64_t now_ms, bool capacity_settled = true);
  // Whether two flows or more each sent a tenth at least of what the flows
  // sent over the last period and this one so far.
  bool SeveralFlowsSending() const;
  // A packet of |flow| of |bytes| went out. Only what went out counts: a
  // packet refused while the links were full is offered again.
  void OnSent(uint16_t flow, uint32_t bytes);
  // Forgets every flow (a new session).
  void Reset() {
    flows_.clear();
    period_start_ms_ = -1;
    next_move_check_ms_ = 0;
    previous_quick_sum_ = 0;
  }

  size_t flow_count() const { return flows_.size(); }
  bool HasMovedFlow() const {
    return std::any_of(flows_.begin(), flows_.end(),
                       [](const auto& entry) { return entry.second.links == FlowLinks::kSlow; });
  }

 private:
  struct Flow {
    FlowLinks links = FlowLinks::kEvery;  // a new flow starts spread
    uint64_t bytes = 0;       // this period
    double rate = 0;          // last whole period, bytes a second
    // The best period on the quick links; 0 while a flow spread from its
    // start has not been on them (for one moved from there, its rate spread).
    double kept_rate = 0;
    // Since the first whole period spread, then since the last judgement.
    double spread_bytes = 0;
    int64_t spread_ms = 0;
    int spread_periods = 0;
    int64_t hold_until_ms = 0;
    int64_t hold_ms = kFirstHoldMs;
    int64_t last_active_ms = 0;
  };

  void EndPeriod(double quick_capacity, bool capacity_settled, int64_t now_ms);
  // Whether the period so far says a flow should move to the slow links
  // now (as EndPeriod would decide it).
  bool MoveDue(double quick_capacity, int64_t now_ms) const;
  // The flows that use the quick links send |quick_sum| together, the
  // busiest that may leave them |biggest_rate|: enough to fill them, with a
  // flow big enough to gain from other links.
  static bool FillQuickLinks(double quick_sum, double biggest_rate, double quick_capacity) {
    return quick_capacity > 0 && quick_sum >= kFillShare * quick_capacity &&
           biggest_rate >= kSpreadShare * quick_capacity;
  }
  // |flow| may be moved to the slow links at |now_ms|.
  static bool MayMove(const Flow& flow, int64_t now_ms) {
    return (flow.links == FlowLinks::kQuick || StartedSpread(flow)) && now_ms >= flow.hold_until_ms;
  }
  // Starts |flow|'s trial on |links|.
  void StartTrial(Flow& flow, FlowLinks links);
  void TakeBack(Flow& flow);
  // A flow spread from its start has carried nothing on the quick links
  // alone yet.
  static bool StartedSpread(const Flow& flow) { return flow.links == FlowLinks::kEvery && flow.kept_rate == 0; }

  std::map<uint16_t, Flow> flows_;
  int64_t period_start_ms_ = -1;
  int64_t next_move_check_ms_ = 0;
  double previous_quick_sum_ = 0;
};

}  // namespace kelvaron

#endif  // WEBRTC_CHANNEL_FLOWPLACEMENT_H_
