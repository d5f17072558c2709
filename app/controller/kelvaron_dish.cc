// The local API's requests about satellite dishes: their generated test
// statistics, the poll rhythm a client's view asks for, and the actions a
// user can take on a dish. The network manager owns the dish poller; each
// request goes to it when the tunnel channel and its manager exist.

#include <string>

#include "app/controller/kelvaron.h"
#include "app/controller/messagedata.h"
#include "base/stringmessagedata.h"
#include "rtc/logging.h"
#include "webrtc/netmon/kelvaronnetworkmanager.h"

namespace kelvaron {

bool Kelvaron::HandleDishMessage(rtc::Message* msg) {
  rtc::MessageData* data = msg->pdata;
  switch (msg->message_id) {
    case MSG_SET_DUMMY_STARLINK_STATS: {
      KelvaronNetworkManager* manager = network_manager();
      auto* flags = dynamic_cast<JsonMessageData*>(data);
      if (!manager || !flags) return true;
      const Json::Value& enable = flags->json["enable"];
      const Json::Value& show_error = flags->json["show_error"];
      manager->EnableStarlinkStats(enable.isBool() && enable.asBool(), show_error.isBool() && show_error.asBool());
      return true;
    }
    case MSG_SET_ISP_STATS_FAST_POLL:
      if (KelvaronNetworkManager* manager = network_manager()) manager->SetIspStatsFastPoll(MessageBool(data));
      return true;
    case MSG_GET_ISP_ACTIONS: {
      KelvaronNetworkManager* manager = network_manager();
      if (!manager || !api_) return true;
      const std::string guid = MessageText(data);
      api_->ReportIspActions(guid, manager->GetIspStats(guid));
      return true;
    }
    case MSG_PERFORM_ISP_ACTION: {
      KelvaronNetworkManager* manager = network_manager();
      auto* action = dynamic_cast<IspActionMessageData*>(data);
      if (!manager || !action) return true;
      manager->PerformIspAction(action->first, action->second, action->value);
      return true;
    }
    case MSG_SET_OBSTRUCTION_MAP_INTEREST:
      if (KelvaronNetworkManager* manager = network_manager()) manager->SetObstructionMapInterest();
      return true;
    default:
      return false;
  }
}

}  // namespace kelvaron
