// The poller's exchanges with a dish: one unary gRPC call of the dish's
// Device service per fetch or action, over a channel made for that call and
// pinned to the chosen network by a host route. Runs on the worker thread
// "starlinkStats" only.

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <chrono>

#include "net/starlink/proto/device.grpc.pb.h"
#include "net/starlink/starlinkstats.h"
#include "rtc/logging.h"

namespace kelvaron {

namespace device = SpaceX::API::Device;

namespace {

// Every call asks for its result under this tag.
void* const kCallTag = reinterpret_cast<void*>(1);

// A 1024 x 1024 obstruction map is 4 MiB of values alone, past gRPC's
// default receive limit; anything larger than this is no answer of ours.
constexpr int kMaxAnswerBytes = 8 * 1024 * 1024;

std::shared_ptr<grpc::Channel> MakeChannel(const std::string& target) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxAnswerBytes);
  // A channel of its own per call must not borrow a connection another
  // channel opened over another network.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // The dish is on the local network: never through a proxy the process's
  // environment may name.
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
}

// The dish's address from a target "address:port".
bool DishAddress(const std::string& target, rtc::IPAddress* address) {
  const size_t colon = target.rfind(':');
  return colon != std::string::npos && rtc::IPFromString(target.substr(0, colon), address);
}

}  // namespace

struct StarlinkStats::CallOutcome {
  bool got = false;  // the wait delivered an event
  bool ok = false;
  void* tag = nullptr;
  grpc::Status status;
};

bool StarlinkStats::Exchange(const NetworkData& network, device::Request* request, device::Response* response,
                             grpc::CompletionQueue* queue, std::chrono::milliseconds deadline,
                             CallOutcome* outcome) {
  std::unique_ptr<device::Device::Stub> stub;
  if (std::shared_ptr<grpc::Channel> channel = MakeChannel(options_.dish_target)) {
    stub = device::Device::NewStub(channel);
  }
  if (!stub) return false;

  int route = -1;
  rtc::IPAddress dish;
  if (DishAddress(options_.dish_target, &dish) && network.interface_index != 0 && options_.add_host_route) {
    route = options_.add_host_route(dish, static_cast<int>(network.interface_index));
  }
  request->set_id(1);

  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + deadline);
  std::unique_ptr<grpc::ClientAsyncResponseReader<device::Response>> reader;
  bool started = false;
  {
    // Started under the lock that the destructor takes to cancel calls and
    // shut the queue down: no call begins on a queue already shut down, and
    // none escapes the cancel.
    rtc::CritScope lock(&lock_);
    if (!shutting_down_) {
      reader = stub->AsyncHandle(&context, *request, queue);
      reader->Finish(response, &outcome->status, kCallTag);
      call_in_flight_ = &context;
      started = true;
    }
  }
  if (started) {
    outcome->got = queue->Next(&outcome->tag, &outcome->ok);
    rtc::CritScope lock(&lock_);
    call_in_flight_ = nullptr;
  }
  if (route >= 0 && options_.release_route) options_.release_route(route);
  return started;
}

int StarlinkStats::fetchFromNetwork(const NetworkData& network, const char* what,
                                    const std::function<void(device::Request*)>& select,
                                    device::Response* response) {
  grpc::CompletionQueue* queue;
  {
    rtc::CritScope lock(&lock_);
    if (!completion_queue_) completion_queue_ = new grpc::CompletionQueue();
    queue = completion_queue_;
  }
  device::Request request;
  select(&request);
  CallOutcome outcome;
  if (!Exchange(network, &request, response, queue, options_.fetch_deadline, &outcome)) {
    if (!shutting_down_) RTC_LOG(LS_ERROR) << "No valid Device stub. Cannot fetch " << what << ".";
    return kFetchFailed;
  }
  if (shutting_down_) return kFetchFailed;
  if (!outcome.got || !outcome.ok || outcome.tag != kCallTag) {
    RTC_LOG(LS_ERROR) << "No response to " << what << " from " << network.guid << ": res " << (outcome.got ? 1 : 0)
                      << " ok " << (outcome.ok ? 1 : 0) << " tag " << reinterpret_cast<uintptr_t>(outcome.tag);
    return kFetchFailed;
  }
  if (!outcome.status.ok()) {
    RTC_LOG(LS_ERROR) << "Failed to fetch " << what << " from " << network.guid << ": "
                      << outcome.status.error_message() << " (code: " << static_cast<int>(outcome.status.error_code())
                      << ")";
    return kFetchFailed;
  }
  if (response->api_version() >= kMinimumApiVersion) return kFetchOk;
  RTC_LOG(LS_WARNING) << "Starlink API version " << response->api_version() << " is below minimum "
                      << kMinimumApiVersion << " \xE2\x80\x94 skipping " << what << " parse";
  return kFetchUnsupported;
}

bool StarlinkStats::sendActionRequest(const NetworkData& network, device::Request* request,
                                      device::Response* response, grpc::CompletionQueue* queue) {
  CallOutcome outcome;
  if (!Exchange(network, request, response, queue, options_.action_deadline, &outcome)) {
    if (!shutting_down_) RTC_LOG(LS_ERROR) << "No valid Device stub for " << network.guid;
    return false;
  }
  if (shutting_down_) return false;
  if (!outcome.got || !outcome.ok || outcome.tag != kCallTag) {
    RTC_LOG(LS_ERROR) << "Starlink gRPC failed for " << network.guid << " res=" << (outcome.got ? 1 : 0)
                      << " ok=" << (outcome.ok ? 1 : 0);
    return false;
  }
  if (!outcome.status.ok()) {
    RTC_LOG(LS_ERROR) << "Starlink gRPC error for " << network.guid << ": " << outcome.status.error_message()
                      << " (code: " << static_cast<int>(outcome.status.error_code()) << ")";
    return false;
  }
  return true;
}

void StarlinkStats::DrainAndDelete(grpc::CompletionQueue* queue) {
  if (!queue) return;
  queue->Shutdown();
  void* tag;
  bool ok;
  while (queue->Next(&tag, &ok)) {
  }
  delete queue;
}

}  // namespace kelvaron
