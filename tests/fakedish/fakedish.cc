/*
 * Runs an in-process gRPC server that plays the dish for tests, working on raw bytes so that
 * scripted answers need not be valid messages. Each call gets a Reactor that reads one message and
 * passes it to Receive, which records it and picks the scripted answer or a built-in default; the
 * Reactor then writes it, fails or stays open. mutex_ guards the scripts, the recorded requests
 * and the held calls, which gRPC's threads share with the test. Stop ends the held calls before it
 * shuts the server down.
 */
#include "tests/fakedish/fakedish.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/server_callback.h>

#include <atomic>
#include <utility>

namespace kelvaron {
namespace fakedish {

namespace device = SpaceX::API::Device;

namespace {

constexpr char kMethod[] = "/SpaceX.API.Device.Device/Handle";

// Joins the slices a message may arrive in. A failed dump gives an empty string, which parses as a
// request with no kind set and so is answered as kAnyKind.
std::string Flatten(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const grpc::Slice& slice : slices) out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  return out;
}

}  // namespace

// One call: reads the request, then answers, fails or holds it.
class FakeDish::Reactor : public grpc::ServerGenericBidiReactor {
 public:
  Reactor(FakeDish* dish, grpc::GenericCallbackServerContext* context) : dish_(dish) {
    if (context->method() != kMethod) {
      End(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "no such method"));
      return;
    }
    StartRead(&in_);
  }

  // Finishes the call once, whoever gets there first.
  void End(const grpc::Status& status) {
    if (!finished_.exchange(true)) Finish(status);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      End(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no request"));
      return;
    }
    const Answer answer = dish_->Receive(this, Flatten(in_));
    // Nothing is started here, so the call stays open until ReleaseStalled, a cancel or Stop ends
    // it.
    if (answer.stall) return;
    if (answer.code != grpc::StatusCode::OK) {
      End(grpc::Status(answer.code, answer.message));
      return;
    }
    grpc::Slice slice(answer.bytes);
    // The write goes on after this method returns, so the buffer is a member that lives until
    // OnDone.
    out_ = grpc::ByteBuffer(&slice, 1);
    // StartWriteAndFinish also finishes the call, so it must claim finished_ itself; a cancel that
    // came first leaves nothing to write.
    if (!finished_.exchange(true)) StartWriteAndFinish(&out_, grpc::WriteOptions(), grpc::Status::OK);
  }

  void OnCancel() override {
    dish_->Forget(this, true);
    End(grpc::Status(grpc::StatusCode::CANCELLED, "cancelled"));
  }

  void OnDone() override {
    // Must come before the delete: once out of held_, the pointer can no longer be reached by
    // ReleaseStalled.
    dish_->Forget(this, false);
    delete this;
  }

 private:
  FakeDish* const dish_;
  grpc::ByteBuffer in_;
  grpc::ByteBuffer out_;
  std::atomic<bool> finished_{false};
};

// Receives calls to every method name, which is why the Reactor checks the name. Each reactor made
// here deletes itself in OnDone.
class FakeDish::Service : public grpc::CallbackGenericService {
 public:
  explicit Service(FakeDish* dish) : dish_(dish) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
    return new Reactor(dish_, context);
  }

 private:
  FakeDish* const dish_;
};

FakeDish::FakeDish() : service_(std::make_unique<Service>(this)) {}

FakeDish::~FakeDish() { Stop(); }

bool FakeDish::Start(const std::string& address) {
  grpc::ServerBuilder builder;
  // port_ is filled in by BuildAndStart, so an address ending in ":0" gets a free port that
  // target() then reports. It stays 0 when binding fails.
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &port_);
  builder.RegisterCallbackGenericService(service_.get());
  // Room for the largest map a dish may send (and a little more, so that
  // oversized fixtures reach the client).
  builder.SetMaxSendMessageSize(16 * 1024 * 1024);
  server_ = builder.BuildAndStart();
  return server_ != nullptr && port_ > 0;
}

void FakeDish::Stop() {
  if (!server_) return;
  // Goes first so that held calls end as UNAVAILABLE; the shutdown, whose deadline is already
  // past, would cancel them and raise cancelled_.
  ReleaseStalled();
  server_->Shutdown(std::chrono::system_clock::now());
  server_->Wait();
  server_.reset();
}

std::string FakeDish::target() const { return "127.0.0.1:" + std::to_string(port_); }

void FakeDish::SetAnswer(int kind, Answer answer) { SetAnswers(kind, {std::move(answer)}); }

void FakeDish::SetAnswers(int kind, std::vector<Answer> answers) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Replaces whatever was left of the earlier script. An empty list brings back the kAnyKind
  // script or, without one, the default response.
  answers_[kind] = std::deque<Answer>(answers.begin(), answers.end());
}

FakeDish::Answer FakeDish::Reply(const device::Response& response) {
  Answer answer;
  answer.bytes = response.SerializeAsString();
  return answer;
}

FakeDish::Answer FakeDish::Fail(grpc::StatusCode code, std::string message) {
  Answer answer;
  answer.code = code;
  answer.message = std::move(message);
  return answer;
}

FakeDish::Answer FakeDish::Stall() {
  Answer answer;
  answer.stall = true;
  return answer;
}

// Spaces and newlines are skipped, even inside a pair: "4b 56" gives "KV", as 4 << 4 | 11 is 75,
// 'K'. A stray character or an odd number of digits gives an empty string, the same as empty
// input.
std::string FakeDish::FromHex(std::string_view hex) {
  std::string out;
  int high = -1;
  for (char c : hex) {
    if (c == ' ' || c == '\n') continue;
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::string();
    }
    if (high < 0) {
      high = digit;
    } else {
      out.push_back(static_cast<char>(high << 4 | digit));
      high = -1;
    }
  }
  return high < 0 ? out : std::string();
}

std::string FakeDish::ToHex(std::string_view bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that bytes from 0x80 up don't give a negative index into kDigits.
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

device::Response FakeDish::DefaultResponse(int kind, uint64_t api_version) {
  device::Response response;
  response.set_id(1);
  response.set_api_version(api_version);
  switch (kind) {
    case kStatus: {
      device::DishGetStatusResponse* status = response.mutable_dish_get_status();
      device::DeviceInfo* info = status->mutable_device_info();
      info->set_id("ut-fake-dish-0001");
      info->set_hardware_version("rev3_proto2");
      info->set_software_version("fake-1.0");
      info->set_country_code("US");
      info->set_bootcount(7);
      status->mutable_device_state()->set_uptime_s(3600);
      status->set_downlink_throughput_bps(250000.0f);
      status->set_uplink_throughput_bps(50000.0f);
      status->set_latency_ms(32.5f);
      status->set_pop_ping_drop_rate(0.01f);
      status->mutable_obstruction_stats()->set_fraction_obstructed(0.01f);
      // Sets no field, but makes the empty alerts message present in the answer.
      status->mutable_alerts();
      device::AlignmentStats* alignment = status->mutable_alignment_stats();
      alignment->set_has_actuators(device::HAS_ACTUATORS_YES);
      alignment->set_boresight_azimuth_deg(180.0f);
      alignment->set_boresight_elevation_deg(65.0f);
      alignment->set_desired_boresight_azimuth_deg(181.0f);
      alignment->set_desired_boresight_elevation_deg(65.0f);
      status->mutable_gps_stats()->set_gps_valid(true);
      status->mutable_gps_stats()->set_gps_sats(12);
      status->set_class_of_service(device::CONSUMER);
      status->set_dl_bandwidth_restricted_reason(device::NO_LIMIT);
      status->set_ul_bandwidth_restricted_reason(device::NO_LIMIT);
      status->add_connected_routers("router-fake-1");
      break;
    }
    case kConfig: {
      device::DishConfig* config = response.mutable_dish_get_config()->mutable_dish_config();
      config->set_sleep_schedule_enabled(true);
      config->set_sleep_schedule_start_minutes(1320);
      config->set_sleep_schedule_duration_minutes(60);
      break;
    }
    case kObstructionMap: {
      device::DishGetObstructionMapResponse* map = response.mutable_dish_get_obstruction_map();
      map->set_num_rows(4);
      map->set_num_cols(3);
      // Rows times columns, 4 * 3 = 12 values: -1 at indexes 0, 3, 6 and 9, and elsewhere from
      // 0.51 at index 1 to 0.61 at index 11.
      for (int i = 0; i < 12; ++i) map->add_snr(i % 3 == 0 ? -1.0f : 0.5f + i * 0.01f);
      map->set_max_theta_deg(80.0f);
      map->set_reference_frame(device::REFERENCE_FRAME_EARTH);
      break;
    }
    case kReboot:
      response.mutable_reboot();
      break;
    case kStow:
      response.mutable_dish_stow();
      break;
    default:
      break;
  }
  return response;
}

std::vector<device::Request> FakeDish::requests() const {
  std::vector<device::Request> out;
  for (const std::string& bytes : request_bytes()) {
    out.emplace_back();
    // Keeps an empty request for bytes that don't parse, so indexes match those of
    // request_bytes().
    if (!out.back().ParseFromString(bytes)) out.back().Clear();
  }
  return out;
}

std::vector<std::string> FakeDish::request_bytes() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return requests_;
}

bool FakeDish::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::recursive_mutex> lock(mutex_);
  // Counts all requests recorded so far, not just new ones, and returns at once if there are
  // enough. False means the timeout passed first.
  return received_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

size_t FakeDish::stalled() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return held_.size();
}

size_t FakeDish::cancelled() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return cancelled_;
}

void FakeDish::ReleaseStalled() {
  // Under the lock: a held call cannot finish and go away meanwhile.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Swapped out because ending a call may lead back into Forget, which erases from held_; the loop
  // runs over a set that Forget doesn't touch. These calls don't count as cancelled, since Forget
  // no longer finds them.
  std::set<Reactor*> held;
  held.swap(held_);
  for (Reactor* reactor : held) reactor->End(grpc::Status(grpc::StatusCode::UNAVAILABLE, "released"));
}

int FakeDish::KindOf(const device::Request& request) {
  return request.request_case() == device::Request::REQUEST_NOT_SET ? kAnyKind
                                                                   : static_cast<int>(request.request_case());
}

FakeDish::Answer FakeDish::Receive(Reactor* reactor, const std::string& bytes) {
  device::Request request;
  const int kind = request.ParseFromString(bytes) ? KindOf(request) : kAnyKind;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  requests_.push_back(bytes);
  // The lock is held until the answer is chosen, so a test woken by this request already sees it
  // in stalled() if it is to be held.
  received_.notify_all();
  auto it = answers_.find(kind);
  if (it == answers_.end() || it->second.empty()) it = answers_.find(kAnyKind);
  Answer answer = Reply(DefaultResponse(kind));
  if (it != answers_.end() && !it->second.empty()) {
    answer = it->second.front();
    // The last answer stays and repeats: with {Stall(), Reply(r)} the first request is held, and
    // the second and all later ones get r.
    if (it->second.size() > 1) it->second.pop_front();
  }
  if (answer.stall) held_.insert(reactor);
  return answer;
}

void FakeDish::Forget(Reactor* reactor, bool cancelled) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Only a held call counts, and only once: after OnCancel has erased it, the call from OnDone
  // finds nothing.
  if (held_.erase(reactor) > 0 && cancelled) ++cancelled_;
}

}  // namespace fakedish
}  // namespace kelvaron
