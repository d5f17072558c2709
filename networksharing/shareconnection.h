#ifndef NETWORKSHARING_SHARECONNECTION_H_
#define NETWORKSHARING_SHARECONNECTION_H_

#include <cstdint>
#include <memory>
#include <string>

#include "net/networkdata.h"
#include "networksharing/networksharedata.h"
#include "networksharing/sharemessage.h"
#include "networksharing/shareservices.h"
#include "networksharing/sharetunnel.h"
#include "rtc/async_packet_socket.h"
#include "rtc/message_handler.h"
#include "rtc/sigslot.h"
#include "rtc/thread.h"
#include "rtc/thread_checker.h"

namespace networksharing {

// Message-catalogue keys of sharing errors, with the session error code
// each is reported under.
constexpr char kErrorBadConnectCode[] = "{{PELVORO.ERROR.BAD_CONNECT_CODE}}";
constexpr char kErrorNoPeerFound[] = "{{PELVORO.ERROR.NO_PEER_FOUND}}";
constexpr char kErrorSocket[] = "{{PELVORO.ERROR.SOCKET_ERROR}}";
constexpr char kErrorConnect[] = "{{PELVORO.ERROR.CONNECT_ERROR}}";
constexpr char kErrorPairRejected[] = "{{PELVORO.ERROR.PAIR_REJECTED}}";
constexpr char kErrorUnpaired[] = "{{PELVORO.ERROR.UNPAIRED}}";
constexpr char kErrorReceivingDisabled[] = "{{PELVORO.ERROR.RECEIVING_DISABLED}}";
constexpr char kErrorShareNotOnNetwork[] = "{{PELVORO.ERROR.SHARE_NOT_ON_NETWORK}}";
constexpr char kErrorAuthTimeout[] = "{{PELVORO.ERROR.AUTH_TIMEOUT}}";
constexpr char kErrorAuthDisconnect[] = "{{PELVORO.ERROR.AUTH_DISCONNECT}}";
constexpr char kErrorDifferentDirectory[] = "{{PELVORO.ERROR.DIFFERENT_DIRECTORY}}";
constexpr char kErrorP2pNotSupported[] = "{{PELVORO.ERROR.P2P_NOT_SUPPORTED}}";
constexpr uint16_t kNetworkError = 1;
constexpr uint16_t kCredentialError = 3;
constexpr uint16_t kAccountError = 5;

// Auto-pair behaviour: pair automatically with the same user or a shared
// team (0), with the same user only (1), never (2).
constexpr int32_t kAutoPairUserTeam = 0;
constexpr int32_t kAutoPairUser = 1;
constexpr int32_t kAutoPairManual = 2;

bool autoPairAllowed(int32_t behaviour, const NetworkShareInfo& local, const NetworkShareInfo& peer);

// The direction-independent half of a connection to a sharing peer: the
// framed TCP socket and its sending gate, user data, pairing and tokens,
// heartbeats, the connection and tunnel status, and the signals to the
// share controller.
//
// Thread: the main thread owns it; the socket, the timers (messages posted
// to itself) and the share controller's calls all run there. No locks.
class ShareConnection : public sigslot::has_slots<>, public rtc::MessageHandler {
 public:
  enum : uint32_t {
    MSG_AUTH_TIMEOUT = 0,
    MSG_REPEAT_PAIR_REQUEST = 1,
    MSG_CLOSE = 2,
    MSG_HEARTBEAT = 3,
    MSG_HEARTBEAT_TIMEOUT = 4,
    MSG_CONNECT_TIMEOUT = 100,
  };
  static constexpr int kAuthTimeoutMs = 55000;
  static constexpr int kPairRepeatMs = 20000;
  static constexpr int kDelayedCloseMs = 1000;
  static constexpr int kHeartbeatResponseMs = 2000;
  static constexpr int kHeartbeatFastMs = 5000;
  static constexpr int kHeartbeatSlowMs = 15000;
  static constexpr int kMaxMissedHeartbeats = 3;

  ShareConnection(rtc::Thread* thread, ShareSecureStorage* storage, uint64_t connection_id,
                  const kelvaron::NetworkData& network);
  ~ShareConnection() override;

  // (connection, status, tunnel state)
  sigslot::signal<ShareConnection*, int32_t, int32_t> SignalStatusChanged;
  sigslot::signal<ShareConnection*, const std::string&> SignalDisplayNameChanged;
  sigslot::signal<ShareConnection*, uint16_t, const std::string&> SignalError;
  sigslot::signal<ShareConnection*> SignalPeerUnpaired;
  sigslot::signal<const ShareTunnel&> SignalTunnelAdded;
  sigslot::signal<const ShareTunnel&> SignalTunnelRemoved;
  // (connection, whether a token is now stored)
  sigslot::signal<ShareConnection*, bool> SignalAuthTokenChanged;
  sigslot::signal<ShareConnection*> SignalPairRequest;

  virtual void close();
  virtual void delayedDisconnect();
  virtual bool hasActiveTunnel() const { return false; }
  virtual bool hasTunnels() const { return false; }
  virtual int32_t tunnelState() const { return 0; }
  virtual void setTunnelAllowed(bool allowed);
  virtual void unpair();
  virtual void disconnectWithError() {}
  virtual void sendCapabilities() = 0;

  void setLocalUserData(const NetworkShareInfo& info);
  void sendUserData();
  bool isConnected() const;
  int32_t connectedStatus() const;
  void requestAuth();
  void answerPairRequest(bool allow);
  virtual void resendAuthToken();
  void sendUnpaired();
  void sendError(uint16_t code, const std::string& key, bool forget_token, bool drop_connection, bool unpaired);
  std::string getAuthToken(const std::string& uuid, bool create);
  void setAuthToken(const std::string& uuid, const std::string& token);
  void setDiscovering(bool discovering);
  void setAutoPairBehavior(int32_t behaviour);

  uint64_t connectionId() const { return connection_id_; }
  const kelvaron::NetworkData& networkData() const { return network_; }
  const NetworkShareInfo& peerShareInfo() const { return peer_info_; }
  const NetworkShareInfo& localShareInfo() const { return local_info_; }
  int32_t status() const { return status_; }
  bool authRequested() const { return auth_requested_; }
  uint16_t missedHeartbeats() const { return missed_heartbeats_; }

  void OnMessage(rtc::Message* msg) override;

 protected:
  // Writes |message| when the socket is connected and the peer's version
  // takes its type; whether the write was attempted.
  bool send(const ShareMessage& message);
  bool sendPairRequest();
  void sendAuthToken(const std::string& token);
  void setAuthRequestFlag(bool repeat);
  void resetAuthFlag(bool report_timeout);
  void setUpHeartbeat(bool now);
  void setStatus(int32_t status);
  void setTunnelStatus(int32_t status);
  void connectSignals();
  // What the user data carries besides the record (the client's token
  // challenge).
  virtual void addUserDataAttributes(ShareMessage* message) {}
  // Whether the auto-pair behaviour lets this connection ask to pair on its
  // own.
  virtual bool mayAutoPair() const { return autoPairAllowed(auto_pair_behavior_, local_info_, peer_info_); }

  virtual void OnConnect(rtc::AsyncPacketSocket* socket);
  virtual void OnClose(rtc::AsyncPacketSocket* socket, int error);
  virtual void OnReadPacket(rtc::AsyncPacketSocket* socket, const char* data, size_t size,
                            const rtc::SocketAddress& remote, const int64_t& time);
  // The common part of receiving: heartbeats and pair requests. False when
  // the message was not one of those.
  bool handleCommonMessage(const ShareMessageReader& message);
  // "<peer uuid> " for the log lines.
  std::string logPrefix() const;

  rtc::Thread* const thread_;
  ShareSecureStorage* const storage_;
  const uint64_t connection_id_;
  std::unique_ptr<rtc::AsyncPacketSocket> socket_;
  NetworkShareInfo local_info_;
  NetworkShareInfo peer_info_;
  int32_t status_ = kPeerDisconnected;
  int32_t tunnel_status_ = kTunnelInactive;
  bool tunnel_allowed_ = true;
  bool auth_requested_ = false;
  bool pair_request_repeating_ = false;
  bool discovering_ = false;
  uint16_t heartbeat_sequence_ = 0;
  uint16_t missed_heartbeats_ = 0;
  kelvaron::NetworkData network_;
  uint64_t peer_version_ = 0;
  int32_t auto_pair_behavior_ = kAutoPairManual;
  rtc::ThreadChecker thread_checker_;
};

}  // namespace networksharing

#endif  // NETWORKSHARING_SHARECONNECTION_H_
