#ifndef TESTS_FAKEDISH_FAKEDISH_H_
#define TESTS_FAKEDISH_FAKEDISH_H_

#include <grpcpp/support/status.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "net/starlink/proto/device.pb.h"

namespace grpc {
class Server;
}  // namespace grpc

namespace kelvaron {
namespace fakedish {

// A satellite dish's local API for tests and for trying the poller by hand:
// the unary method "/SpaceX.API.Device.Device/Handle" served over plaintext
// HTTP/2. Each request kind gets a scripted answer: a response's bytes
// (built from messages or taken verbatim from a hex fixture), a gRPC error,
// or no answer at all (a stall, which lasts until released, cancelled by the
// caller, or the dish stops). Every request is recorded as received.
//
// Threads: the scripting and reading members may be called from any thread;
// calls are served on gRPC's threads; all state is under one mutex.
class FakeDish {
 public:
  // The request kinds, by the number of their member in the request's oneof.
  static constexpr int kAnyKind = 0;
  static constexpr int kReboot = 1001;
  static constexpr int kStatus = 1004;
  static constexpr int kStow = 2002;
  static constexpr int kObstructionMap = 2008;
  static constexpr int kConfig = 2011;
  static constexpr int kPowerSave = 2013;

  struct Answer {
    // The serialised response sent with an OK status.
    std::string bytes;
    // Not OK: the call fails with this code and |message|, nothing is sent.
    grpc::StatusCode code = grpc::StatusCode::OK;
    std::string message;
    // Never answer.
    bool stall = false;
  };

  FakeDish();
  ~FakeDish();
  FakeDish(const FakeDish&) = delete;
  FakeDish& operator=(const FakeDish&) = delete;

  // Listens on |address| ("127.0.0.1:0" takes a free port); false when the
  // address cannot be bound.
  bool Start(const std::string& address);
  // Ends stalled calls and stops serving.
  void Stop();
  int port() const { return port_; }
  // "127.0.0.1:<port>": what a client dials.
  std::string target() const;

  // The answer to requests of |kind| (kAnyKind: to kinds without one of
  // their own). By default a dish of API version 35 answers every kind with
  // a plausible message of its own (DefaultResponse).
  void SetAnswer(int kind, Answer answer);
  // Answers in turn to requests of |kind|; the last one stays.
  void SetAnswers(int kind, std::vector<Answer> answers);
  static Answer Reply(const SpaceX::API::Device::Response& response);
  static Answer Fail(grpc::StatusCode code, std::string message);
  static Answer Stall();
  // Bytes from hex text; spaces are ignored. Empty when the text is not hex.
  static std::string FromHex(std::string_view hex);
  // Upper-case hex bytes separated by spaces ("08 01 E2 3E 00").
  static std::string ToHex(std::string_view bytes);
  // What the dish answers to a request of |kind| unless told otherwise.
  static SpaceX::API::Device::Response DefaultResponse(int kind, uint64_t api_version = 35);

  // The requests received so far, parsed (an unparsable one as an empty
  // request) and as their bytes.
  std::vector<SpaceX::API::Device::Request> requests() const;
  std::vector<std::string> request_bytes() const;
  // Waits until |count| requests have been received; false on time-out.
  bool WaitForRequests(size_t count, std::chrono::milliseconds timeout) const;
  // Calls now held without an answer.
  size_t stalled() const;
  // Calls the client gave up on (deadline or cancel) while held.
  size_t cancelled() const;
  // Ends every held call with UNAVAILABLE.
  void ReleaseStalled();

  // The request kind of |request| as above; kAnyKind when none is set.
  static int KindOf(const SpaceX::API::Device::Request& request);

 private:
  class Reactor;
  class Service;
  friend class Reactor;

  // From the reactors: what to do with a request, and a held call ending.
  Answer Receive(Reactor* reactor, const std::string& bytes);
  void Forget(Reactor* reactor, bool cancelled);

  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;

  // Recursive: ending a held call may run its last callback at once.
  mutable std::recursive_mutex mutex_;
  mutable std::condition_variable_any received_;
  std::map<int, std::deque<Answer>> answers_;
  std::vector<std::string> requests_;
  std::set<Reactor*> held_;
  size_t cancelled_ = 0;
};

}  // namespace fakedish
}  // namespace kelvaron

#endif  // TESTS_FAKEDISH_FAKEDISH_H_
