#include "networksharing/mdns/mdnsdiscoverer.h"

#include <algorithm>

#include "networksharing/mdns/mdnspacket.h"
#include "rtc/logging.h"

namespace networksharing {

MdnsDiscoverer::MdnsDiscoverer(rtc::Thread* thread) : thread_(thread) {}

MdnsDiscoverer::~MdnsDiscoverer() { thread_->Clear(this); }

void MdnsDiscoverer::discover(uint32_t duration_ms, const NetworkShareInfo& user_data,
                              const std::vector<kelvaron::NetworkData>& networks, int32_t host_port,
                              bool enable_requests) {
  if (!discovering_) {
    RTC_LOG(LS_INFO) << "beginning discovery as " << user_data.uuid << "...";
    discovering_ = true;
    user_data_ = user_data;
    host_port_ = host_port;
    enable_requests_ = enable_requests;
    startNative(networks);
    // No socket could be opened: discovery already ended and said so.
    if (!discovering_) return;
  }
  if (thread_->HasPendingMessage(this, MSG_TIMEOUT)) duration_ms = std::max(duration_ms, duration_);
  thread_->Clear(this, MSG_TIMEOUT);
  thread_->PostDelayed(RTC_FROM_HERE, static_cast<int>(duration_ms), this, MSG_TIMEOUT);
  duration_ = duration_ms;
  SignalDiscoveryState(stateJson());
}

void MdnsDiscoverer::stopDiscovery(bool cancel_timer) {
  if (!discovering_) return;
  discovering_ = false;
  SignalDiscoveryState(stateJson());
  if (cancel_timer) thread_->Clear(this, MSG_TIMEOUT);
  closeNative();
  RTC_LOG(LS_INFO) << "stopped discovering.";
}

void MdnsDiscoverer::reportState() { SignalDiscoveryState(stateJson()); }

Json::Value MdnsDiscoverer::stateJson() const {
  Json::Value state(Json::objectValue);
  state["discovering"] = discovering_;
  state["user_data"] = userDataToText(user_data_, kAdvertisementMask);
  state["host_port"] = host_port_;
  state["enable_requests"] = enable_requests_;
  state["service_type"] = kMdnsServiceType;
  state["service_name"] = user_data_.uuid;
  return state;
}

void MdnsDiscoverer::foundShare(const NetworkShareData& share) {
  if (share.uuid.empty() || share.uuid == user_data_.uuid) return;
  thread_->Post(RTC_FROM_HERE, this, MSG_FOUND_SHARE, new rtc::TypedMessageData<NetworkShareData>(share));
}

void MdnsDiscoverer::OnMessage(rtc::Message* msg) {
  switch (msg->message_id) {
    case MSG_TIMEOUT:
      if (always_on_) {
        thread_->PostDelayed(RTC_FROM_HERE, kAlwaysOnPeriodMs, this, MSG_TIMEOUT);
      } else {
        RTC_LOG(LS_INFO) << "Disabling discovery due to timeout";
        stopDiscovery(true);
      }
      break;
    case MSG_FOUND_SHARE:
      if (auto* data = static_cast<rtc::TypedMessageData<NetworkShareData>*>(msg->pdata)) {
        SignalShareFound(data->data());
      }
      break;
    default:
      break;
  }
}

}  // namespace networksharing
