/*
 * Drives the local API's request handlers with real messages and checks what comes out: the posts
 * to the controller, the reports sent back and the log lines. Most tests send a request over a
 * websocket; an observer turns each post into a small JSON array in a mutex-guarded log, and a
 * follow-up request of known id tells the test when that log is complete. The tables give each
 * request's expected posts or refusal as plain text, so a comparison is one of JSON against JSON.
 * After each request the controller's queue is run, which keeps one request's work from mixing
 * with the next. The last two tests need no server and check the styled JSON text and the
 * generated reference document.
 */
#include "app/api/kelvaron_api_handlers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/api/eventprotocol.h"
#include "app/api/requestlimits.h"
#include "app/api/websocketserver.h"
#include "app/controller/kelvaron.h"
#include "app/controller/messagedata.h"
#include "base/stringmessagedata.h"
#include "rtc/json.h"
#include "rtc/location.h"
#include "tests/apiclient/rawapiclient.h"
#include "tests/controller/controllerharness.h"
#include "tests/support/logcapture.h"

namespace kelvaron {
namespace {

using testing::FreeLoopbackPort;
using testing::RawApiClient;

// A text that does not parse marks the test as failed but does not stop it, so the caller still
// gets a value back. The text is streamed into the failure message, which is what identifies a
// mistyped table row.
Json::Value Parse(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  // newCharReader hands over a bare pointer that the caller owns, so it goes straight into a
  // unique_ptr.
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text;
  return value;
}

// A posted record as [id, kind, fields in order...]; [id] without one.
Json::Value Describe(uint32_t id, const rtc::MessageData* data) {
  // The array has the same layout as the second column of kRequestRows: the id at index 0, the
  // kind's word at 1 and the fields from 2 on. Tests index posts by these positions, and a new
  // field in a record has to be appended here and in the rows together.
  Json::Value out(Json::arrayValue);
  out.append(id);
  // Each field is turned into a Json::Value at the call, so one call can mix text, flags, numbers
  // and whole JSON values. The copies matter, because the record is deleted by the controller
  // later while the description stays in the log.
  auto add = [&out](std::initializer_list<Json::Value> fields) {
    for (const Json::Value& field : fields) out.append(field);
  };
  // A post without a record ends here as [id], such as [302]. Going on would send the null pointer
  // through every cast below and end in "unknown record".
  if (!data) return out;
  // The record says nothing of its own type that is used here, so the casts are tried in turn and
  // the first that succeeds decides the kind. Were one record type derived from another in this
  // chain, the derived one would have to be tried first.
  if (auto* d = dynamic_cast<const ValueMessageData*>(data)) {
    // These are separate checks and not a chain: a value record adds a word for each type it
    // answers to. One that answers to none stays [id] and would read like a post without a record.
    if (d->is_bool()) add({"bool", d->bool_value()});
    if (d->is_uint()) add({"uint", d->uint_value()});
    if (d->is_int()) add({"int", d->int_value()});
    if (d->is_double()) add({"double", d->double_value()});
    // The 16-bit value is read through uint_value but keeps a word of its own, so a row tells the
    // record types apart even where the numbers are equal: set_fixed_delay must give
    // [570,"u16",65535], and "uint" in its place would fail.
    if (d->is_uint16()) add({"u16", d->uint_value()});
    // The cast picks jsoncpp's 64-bit constructor whatever 64-bit integer type the record uses.
    // Values such as 1700000000000 do not fit 32 bits.
    if (d->is_uint64()) add({"u64", Json::UInt64(d->uint64_value())});
  } else if (auto* d = dynamic_cast<const BoolPairMessageData*>(data)) {
    // The order of the two flags is part of the check: set_allowed_ip_versions with only "ipv6"
    // false must give true, false, the first being the version the client left out.
    add({"bools", d->first, d->second});
  } else if (auto* d = dynamic_cast<const UIntPairMessageData*>(data)) {
    add({"uints", d->first, d->second});
  } else if (auto* d = dynamic_cast<const StringMessageData*>(data)) {
    add({"string", d->data()});
  } else if (auto* d = dynamic_cast<const StringBoolMessageData*>(data)) {
    add({"stringbool", d->text, d->value});
  } else if (auto* d = dynamic_cast<const StringPairMessageData*>(data)) {
    add({"pair", d->first, d->second});
  } else if (auto* d = dynamic_cast<const StringTripleMessageData*>(data)) {
    add({"triple", d->first, d->second, d->third});
  } else if (auto* d = dynamic_cast<const IntStringMessageData*>(data)) {
    // The flag stands before the text. It is the only difference between speedtest and streamtest,
    // which both post 490 with the guid and must give false and true.
    add({"intstring", d->flag, d->text});
  } else if (auto* d = dynamic_cast<const NetworkIntMessageData*>(data)) {
    add({"netint", d->network_id, d->value});
  } else if (auto* d = dynamic_cast<const NetworkLimitMessageData*>(data)) {
    // The limit is a signed 64-bit number and the row order is network, limit, value. For
    // set_network_limit with max 1500000000.9 and resetDay 3 that is "n", 1500000000, 3: the
    // fraction is dropped, and a negative max such as -5 passes through as it is.
    add({"netlimit", d->network_id, Json::Int64(d->limit), d->value});
  } else if (auto* d = dynamic_cast<const StringIntPairMessageData*>(data)) {
    add({"stringints", d->text, d->first, d->second});
  } else if (auto* d = dynamic_cast<const JsonMessageData*>(data)) {
    add({"json", d->json});
  } else if (auto* d = dynamic_cast<const JsonMergeMessageData*>(data)) {
    add({"jsonbool", d->settings, d->merge});
  } else if (auto* d = dynamic_cast<const LogReportMessageData*>(data)) {
    add({"log", d->first, d->second, d->third, d->fourth});
  } else if (auto* d = dynamic_cast<const StatSubscribeMessageData*>(data)) {
    // The periods are a JSON value of their own, null when the request names none, as in
    // [342,"stat",true,null].
    add({"stat", d->enable, d->periods});
  } else if (auto* d = dynamic_cast<const LoginMessageData*>(data)) {
    // has_directory is listed beside directory because the text alone can't tell two requests
    // apart: a login without "directory" gives false and "", one with "directory":null gives true
    // and "". The last field is compared with 0 to become a flag; a bare number would be written
    // as 1 and not match the rows' true.
    add({"login", d->user, d->password, d->is_auto_account, d->is_oauth, d->has_directory, d->directory, d->user_initiated != 0});
  } else if (auto* d = dynamic_cast<const AccountRequestMessageData*>(data)) {
    add({"account", d->first, d->second, d->third, d->create});
  } else if (auto* d = dynamic_cast<const IspActionMessageData*>(data)) {
    add({"isp", d->first, d->second, d->value});
  } else if (auto* d = dynamic_cast<const StringJsonMessageData*>(data)) {
    add({"stringjson", d->text, d->value});
  } else if (auto* d = dynamic_cast<const NetworkHandleMessageData*>(data)) {
    // The handle arrives from the client as text, "12345", and is shown as the number the record
    // holds, after the interface name and the type. A handler that passed the text on unread would
    // not match.
    add({"handle", d->first, d->second, Json::UInt64(d->handle)});
  } else {
    // A record type without a branch above ends here, and its row fails on this word instead of
    // passing unseen. A new record type therefore needs a branch of its own.
    add({"unknown record"});
  }
  return out;
}

// What the handlers posted, as the observer saw it on "ws-srv".
class PostLog {
 public:
  // Runs on the thread that posts, while the test reads from another. The record is only borrowed
  // for the length of this call, so it is described at once and the pointer is not kept.
  void Add(const rtc::Location& from, uint32_t id, const rtc::MessageData* data) {
    std::lock_guard<std::mutex> lock(mutex_);
    posts_.push_back(Describe(id, data));
    files_.push_back(from.file_name());
    // Wakes TakeThrough, which counts again after each post. The lock is still held here, so the
    // waiter goes on only once both vectors have their new entry.
    changed_.notify_all();
  }
  // Waits until |count| posts of |id| have come since the last Take, then
  // hands over all of them.
  std::vector<Json::Value> TakeThrough(uint32_t id, int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The wait ends after ten seconds at the latest, and then what has come so far is handed over,
    // so a lost post shows as a failed check and not as a test that hangs. With a count of 0 the
    // condition holds at once and nothing is waited for.
    changed_.wait_for(lock, std::chrono::seconds(10), [&] {
      int seen = 0;
      // The comparison counts as 1 or 0, so this adds up the posts that carry the id.
      for (const Json::Value& post : posts_) seen += post[0].asUInt() == id;
      return seen >= count;
    });
    std::vector<Json::Value> taken;
    // Swapped out under the same lock the count was made under, so a post can't fall between the
    // two: it is either in this batch or kept for the next call.
    taken.swap(posts_);
    return taken;
  }
  // Hands out a copy, as posts may still be added while the caller walks over it. Taking posts
  // does not clear this list, so it covers every post since the log was made.
  std::vector<std::string> Files() {
    std::lock_guard<std::mutex> lock(mutex_);
    return files_;
  }

 private:
  // Guards both vectors below.
  std::mutex mutex_;
  std::condition_variable changed_;
  // The posts not taken yet, oldest first. Send relies on this order to find the follow-up's post
  // at the end.
  std::vector<Json::Value> posts_;
  // The source file each post came from, one entry per post for the whole test.
  std::vector<std::string> files_;
};

// The id that kSentinel below makes its handler post, without a record. The two belong together:
// with another id here, every Send would wait out the full ten seconds in TakeThrough.
constexpr uint32_t kSentinelId = 302;
constexpr char kSentinel[] = R"(["request_current_state"])";

// The real local API server on a loopback port with every request handler
// registered, the real controller (harness) as the receiver of the posts,
// and one websocket client.
class ApiRequestsTest : public ::testing::Test {
 protected:
  // The order matters: the controller runs before anything can post to it, the observer is in
  // place before the first request, and the handlers are registered before the server starts to
  // take messages.
  void SetUp() override {
    harness_.Start();
    // The observer is global, not part of the fixture, so TearDown has to take it away again. The
    // lambda holds its own share of the log, which keeps the log alive for as long as the observer
    // is set.
    SetApiRequestPostObserverForTesting(
        [log = log_](const rtc::Location& from, uint32_t id, const rtc::MessageData* data) {
          log->Add(from, id, data);
        });
    // Only this test's handlers: an earlier controller may have left its
    // registrations behind.
    ClearEventHandlers();
    // Fills the list just emptied. This has to be done before Start below, after which "ws-srv"
    // may look handlers up.
    RegisterApiRequestHandlers();
    port_ = FreeLoopbackPort();
    server_ = std::make_unique<WebsocketServer>("127.0.0.1", port_, "/nonexistent", "", nullptr);
    server_->Start();
    // Connect gives the status of the HTTP answer, and 101 is the switch to the websocket
    // protocol. A server that does not accept yet gets up to 300 tries with 10 ms between them,
    // about three seconds, before the check below fails.
    for (int i = 0; i < 300 && client_.Connect(port_, {}) != 101; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A fatal failure here skips the test's body, which would otherwise send into a closed socket.
    // TearDown still runs, so the server is stopped in that case too.
    ASSERT_TRUE(client_.connected());
  }

  // The client goes first, then the server, and the observer only after that, so it is not
  // replaced while the server may still be running a handler that calls it.
  void TearDown() override {
    client_.Close();
    server_->Stop();
    server_.reset();
    SetApiRequestPostObserverForTesting(nullptr);
  }

  // Sends |message| and then a request of known answer; everything posted
  // before that answer is what |message| posted.
  std::vector<Json::Value> Send(const std::string& message, int sentinels_expected = 0) {
    // Both messages go over the same connection, one after the other, and their posts are logged
    // in that order. A request that posts nothing can thus be told from one that is merely slow,
    // without a fixed sleep.
    EXPECT_TRUE(client_.SendText(message));
    EXPECT_TRUE(client_.SendText(kSentinel));
    // The one added is for the follow-up sent just above; sentinels_expected covers posts of the
    // same id that the message itself makes.
    std::vector<Json::Value> posts = log_->TakeThrough(kSentinelId, sentinels_expected + 1);
    EXPECT_FALSE(posts.empty()) << "the follow-up request never arrived after " << message;
    // Drops the follow-up's own post, the last one in the log, so the caller sees just what its
    // message posted. The check is needed because pop_back on an empty vector is undefined.
    if (!posts.empty()) posts.pop_back();
    // The controller handles what came; a crash request is kept from it,
    // as the service would end.
    Kelvaron::ClearMessages(nullptr, 417);
    // Runs the controller on what was posted, so its log lines and reports exist when Send
    // returns. It also frees the places these requests hold against the in-flight caps; left
    // waiting, the requests of a long table would pile up towards the cap and later ones would be
    // dropped.
    harness_.RunPending();
    return posts;
  }

  // Sends a table row's request. A row that posts the follow-up's own id
  // must be waited past that many more times, or the follow-up's post is
  // left for the next row, which then returns before its own posts and lets
  // them (a crash request among them) reach the controller.
  std::vector<Json::Value> SendRow(const char* const (&row)[2]) {
    // For the row that sends request_current_state and expects [[302]], this counts 1, so Send
    // waits for two posts of 302 and drops the last, which leaves the one expected. A row without
    // that id counts 0 and waits for the follow-up alone.
    int sentinels = 0;
    for (const Json::Value& post : Parse(row[1])) sentinels += post[0].asUInt() == kSentinelId;
    return Send(row[0], sentinels);
  }

  // Declared first and so destroyed last: lines written while the controller, the server and the
  // client are taken down still find it alive.
  testing_support::LogCapture log_capture_;
  testing_harness::ControllerHarness harness_;
  // Shared with the observer set in SetUp.
  std::shared_ptr<PostLog> log_ = std::make_shared<PostLog>();
  int port_ = 0;
  // Made in SetUp, once the port is known, and reset in TearDown ahead of the other members.
  std::unique_ptr<WebsocketServer> server_;
  RawApiClient client_;
};

// Every request name, in registration order, with a payload and the
// message id and record it must post, written apart from the handlers' own
// table so that a wrong id or field order shows. Names may repeat for
// further payloads.
const char* const kRequestRows[][2] = {
    {R"(["request_current_state"])", R"([[302]])"},
    {R"(["request_current_state",null])", R"([[302]])"},
    {R"(["login",{"username":"u","password":"p"}])", R"([[384,"login","u","p",false,false,false,"",true]])"},
    {R"(["login",{"username":"u","password":"p","directory":null}])", R"([[384,"login","u","p",false,false,true,"",true]])"},
    {R"(["login",{"username":"u","password":"p","directory":"d.example"}])", R"([[384,"login","u","p",false,false,true,"d.example",true]])"},
    {R"(["logout",{}])", R"([[305,"bool",true]])"},
    {R"(["server_disconnect"])", R"([[346]])"},
    {R"(["server_disconnect",{"extendedDisconnectReason":""}])", R"([[346]])"},
    {R"(["server_disconnect",{"extendedDisconnectReason":"user"}])", R"([[346,"string","user"]])"},
    {R"(["request_connection_stats"])", R"([[311]])"},
    {R"(["request_debug_stats"])", R"([[312]])"},
    {R"(["request_historic_connection_stats",{"dataSince":1700000000000}])", R"([[345,"u64",1700000000000]])"},
    {R"(["request_historic_connection_stats",{}])", R"([[345,"u64",0]])"},
    {R"(["request_directory",{"ignore_cache":true}])", R"([[322,"bool",true]])"},
    {R"(["request_networks"])", R"([[313]])"},
    {R"(["request_login_params"])", R"([[328]])"},
    {R"(["request_accounting_data",{}])", R"([[318,"bool",false]])"},
    {R"(["request_version_data"])", R"([[319]])"},
    {R"(["request_system_data"])", R"([[320]])"},
    {R"(["request_referrer_data"])", R"([[321]])"},
    {R"(["handle_overlimit",{"guid":"g"}])", R"([[353,"string","g"]])"},
    {R"(["handle_newadapter",{"guid":"g"}])", R"([[354,"string","g"]])"},
    {R"(["set_network_priority",{"network":"X","priority":"7"}])", R"([[314,"netint","X",7]])"},
    {R"(["set_network_directional_modes",{"network":"n","upload":"a","download":"b"}])", R"([[561,"triple","n","a","b"]])"},
    {R"(["set_network_ratelimit",{"network":"n","downloadBps":0,"uploadBps":1000}])", R"([[315,"stringints","n",0,1000]])"},
    {R"(["set_network_limit",{"network":"n","max":1500000000.9,"resetDay":3}])", R"([[335,"netlimit","n",1500000000,3]])"},
    {R"(["set_network_limit",{"network":"n","max":-5}])", R"([[335,"netlimit","n",-5,0]])"},
    {R"(["set_network_daily_limit",{"network":"n","max":2048}])", R"([[336,"netlimit","n",2048,0]])"},
    {R"(["add_net_daily_limit_boost",{"network":"n","value":"100"}])", R"([[337,"netlimit","n",100,0]])"},
    {R"(["report_tun_fd",{"tunfd":"3"}])", R"([[323,"pair","3",""]])"},
    {R"(["report_network_handle",{"ifname":"wwan0","handle":"12345","type":"cell"}])", R"([[325,"handle","wwan0","cell",12345]])"},
    {R"(["tun_closed"])", R"([[355]])"},
    {R"(["request_server_settings"])", R"([[329]])"},
    {R"(["set_server_connectbest",{"connect_to_best_method":"country","countryCode":"de"}])", R"([[330,"pair","country","de"]])"},
    {R"(["request_connection_settings"])", R"([[332]])"},
    {R"(["set_connection_algorithm",{"algorithm":"STR"}])", R"([[333,"string","STR"]])"},
    {R"(["request_connected_server"])", R"([[334]])"},
    {R"(["dev_mode",{"enable":true}])", R"([[338,"bool",true]])"},
    {R"(["dev_request_image",{}])", R"([[339,"string","latest"]])"},
    {R"(["request_dev_settings"])", R"([[340]])"},
    {R"(["stat_subscribe",{"enable":true}])", R"([[342,"stat",true,null]])"},
    {R"(["server_auto_connect",{"server":"auto"},"kelvaron_sdk"])", R"([[348,"string","auto"]])"},
    {R"(["set_fake_location",5])", R"([[349,"json",5]])"},
    {R"(["request_user_location"])", R"([[350]])"},
    {R"(["ignore_overlimit",{"guid":"g"}])", R"([[352,"string","g"]])"},
    {R"(["wifi_low_signal",{"low_signal":true}])", R"([[356,"bool",true]])"},
    {R"(["report_wifi_ssid",{"ssid":"s"}])", R"([[357,"triple","s","","*"]])"},
    {R"(["report_cell_network",{"network":"n"}])", R"([[358,"intstring",true,"n"]])"},
    {R"(["set_accounting_data",{"userData":{"a":1}}])", R"([[359,"json",{"a":1}]])"},
    {R"(["handle_nag",{"type":"t"}])", R"([[360,"string","t"]])"},
    {R"(["account_check",{"username":"u"}])", R"([[371,"account","u","","",false]])"},
    {R"(["account_link",{"username":"u","password":"p","create":"true"}])", R"([[372,"account","u","p","",true]])"},
    {R"(["account_create",{"username":"u","password":"p"}])", R"([[362,"account","u","p","",false]])"},
    {R"(["remove_adapter",{"guid":"g"}])", R"([[363,"string","g"]])"},
    {R"(["reset_network_usage",{"guid":"g"}])", R"([[364,"string","g"]])"},
    {R"(["request_system_error"])", R"([[365]])"},
    {R"(["set_startup_connect",{"connect":false}])", R"([[368,"bool",false]])"},
    {R"(["set_disconnect_on_exit",{"disconnect":true}])", R"([[369,"bool",true]])"},
    {R"(["set_base_analytics",{"json":[1]}])", R"([[370,"json",[1]]])"},
    {R"(["allow_auto_account",{"allowCheck":true}])", R"([[430,"bool",true]])"},
    {R"(["login_auto",{"allowCheck":true}])", R"([[430,"bool",true],[377,"login","","",true,false,false,"",true]])"},
    {R"(["login_auto"])", R"([[430,"bool",false],[377,"login","","",true,false,false,"",true]])"},
    {R"(["login_local_only"])", R"([[482]])"},
    {R"(["login_oauth",{"oauth":"access"}])", R"([[384,"login","","access",false,true,false,"",true]])"},
    {R"(["login_oauth",{"oauth":"access","refresh_token":"r","directory":"d"}])", R"([[384,"login","r","access",false,true,true,"d",true]])"},
    {R"(["update_oauth",{"oauth":"access"}])", R"([[535,"login","","access",false,true,false,"",false]])"},
    {R"(["set_encryption_enabled",{"enable":true}])", R"([[380,"stringbool","",true]])"},
    {R"(["set_encryption_enabled",{"guid":"g","enable":false}])", R"([[381,"stringbool","g",false]])"},
    {R"(["set_privacy_crash",{"crash_reports":true}])", R"([[386,"bool",true]])"},
    {R"(["set_privacy_dnsleak",{"dnsleak":true}])", R"([[404,"bool",true]])"},
    {R"(["set_privacy_ipleak",{"ipleak":false}])", R"([[405,"bool",false]])"},
    {R"(["set_privacy_ondemand",{"ondemand":true}])", R"([[406,"bool",true]])"},
    {R"(["set_privacy_killswitch",{"killswitch":1}])", R"([[407,"bool",true]])"},
    {R"(["set_privacy_api_protection",{"api_protection":true}])", R"([[408,"bool",true]])"},
    {R"(["set_privacy_app_analytics",{"app_analytics":"false"}])", R"([[409,"bool",false]])"},
    {R"(["set_localproxy_reset_bypass"])", R"([[459]])"},
    {R"(["set_localproxy_bypass",{"watchlistEnabled":true}])", R"([[458,"bool",true]])"},
    {R"(["request_privacy_settings"])", R"([[387]])"},
    {R"(["set_share_facebooklike"])", R"([[390]])"},
    {R"(["set_user_messagehandled",{"message_id":"m1"}])", R"([[388,"string","m1"]])"},
    {R"(["set_global_retransmission",{"enable":true}])", R"([[392,"bool",true]])"},
    {R"(["request_session_stats"])", R"([[393]])"},
    {R"(["request_streaming_stats"])", R"([[394]])"},
    {R"(["clear_streaming_stats"])", R"([[395]])"},
    {R"(["set_directory_domain",{"domain":"example.net"}])", R"([[396,"stringbool","example.net",true]])"},
    // Without a domain or address: back to the service's own directory.
    {R"(["set_directory_domain"])", R"([[396,"stringbool","",true]])"},
    {R"(["set_directory_gateway_uri",{"url":"https://gw.example"}])", R"([[397,"stringbool","https://gw.example",true]])"},
    {R"(["set_directory_gateway_uri"])", R"([[397,"stringbool","",true]])"},
    {R"(["request_directory_url"])", R"([[431]])"},
    {R"(["set_overflow_threshold",{"speed":2.5}])", R"([[399,"double",2.5]])"},
    {R"(["set_priority_overflow_threshold",{"speed":"1e3"}])", R"([[400,"double",1000.0]])"},
    {R"(["set_dev_jumbo_packets",{"enable":true}])", R"([[401,"bool",true]])"},
    {R"(["set_connection_transport",{"transport_mode":"udp"}])", R"([[402,"string","udp"]])"},
    {R"(["set_tcp_cca",{"tcp_cca":"bbr"}])", R"([[403,"string","bbr"]])"},
    {R"(["set_residential_proxy_enabled",{"enable":true}])", R"([[566,"bool",true]])"},
    {R"(["set_driver",{"driver":-2}])", R"([[565,"int",-2]])"},
    {R"(["request_log_settings"])", R"([[410]])"},
    {R"(["set_daemon_log_settings",{"daemon":{"level":"info"}}])", R"([[411,"json",{"level":"info"}]])"},
    {R"(["set_header_compression",{"enable":false}])", R"([[412,"bool",false]])"},
    {R"(["set_dev_limit_single_conn",{"enable":true}])", R"([[416,"bool",true]])"},
    {R"(["set_connection_exclude_private_ip",{"exclude":true}])", R"([[418,"bool",true]])"},
    {R"(["set_custom_exclude_ip_ranges",{"exclude_ranges":null}])", R"([[419,"json",[]]])"},
    {R"(["set_advanced_isp_stats",{"enable":true}])", R"([[574,"bool",true]])"},
    {R"(["set_isp_stats_fast_poll",{"enable":false}])", R"([[575,"bool",false]])"},
    {R"(["set_obstruction_map_interest"])", R"([[579]])"},
    {R"(["get_isp_actions",{"guid":"g"}])", R"([[577,"string","g"]])"},
    {R"(["perform_isp_action",{"guid":"g","action_id":"a"}])", R"([[578,"isp","g","a",null]])"},
    {R"(["perform_isp_action",{"guid":"g","action_id":"a","value":{"on":true}}])", R"([[578,"isp","g","a",{"on":true}]])"},
    {R"(["set_connection_forward_ports",{"forward_ports":[80]}])", R"([[413,"json",[80]]])"},
    {R"(["set_downstream_subnets",{"downstream_subnets":["10.0.0.0/8"]}])", R"([[414,"json",["10.0.0.0/8"]]])"},
    {R"(["set_allow_chacha_encryption",{"enable":true}])", R"([[420,"bool",true]])"},
    {R"(["set_network_overlimit_rate",{"network":"n","bps":5}])", R"([[317,"stringints","n",5,5]])"},
    {R"(["set_cplogin_enable",{"network":"n"}])", R"([[436]])"},
    {R"(["set_cplogin_enable",{"network":"n","enable":true}])", R"([[435,"string","n"]])"},
    {R"(["erase_all_log_files"])", R"([[480]])"},
    {R"(["dev_crash",{"value":"abort"}])", R"([[417,"string","abort"]])"},
    {R"(["set_reporting_key",{"key128":"k"}])", R"([[423,"string","k"]])"},
    {R"(["set_privacy_accepted_policy",{"accepted_policy":"20200320"}])", R"([[425,"string","20200320"]])"},
    {R"(["set_bonding_filter_enabled",{"enable":true}])", R"([[428,"bool",true]])"},
    {R"(["set_dns_servers",{}])", R"([[429,"json",[]]])"},
    {R"(["set_dns_servers",{"dns_addresses":["1.1.1.1"]}])", R"([[429,"json",["1.1.1.1"]]])"},
    {R"(["request_non_vpn_apps"])", R"([[432]])"},
    {R"(["set_non_vpn_apps",{"apps":["a"]}])", R"([[433,"json",{"apps":["a"]}]])"},
    {R"(["set_packet_aggregation",{"enable":true}])", R"([[434,"bool",true]])"},
    {R"(["request_proxied_network"])", R"([[437]])"},
    {R"(["check_captive_networks"])", R"([[438]])"},
    {R"(["set_localproxy_enabled",{"enabled":true}])", R"([[455,"bool",true]])"},
    {R"(["set_localproxy_matchmode",{"matchMode":"any"}])", R"([[454,"string","any"]])"},
    {R"(["set_localproxy_domains",{"domains":["a"]}])", R"([[449,"json",["a"]]])"},
    {R"(["set_localproxy_applications",{"applications":["app"]}])", R"([[450,"json",["app"]]])"},
    {R"(["set_localproxy_ipv4",{"ipv4":["10.0.0.1"]}])", R"([[451,"json",["10.0.0.1"]]])"},
    {R"(["set_localproxy_ipv6",{"ipv6":null}])", R"([[452,"json",null]])"},
    {R"(["set_localproxy_ports",{"ports":[443]}])", R"([[453,"json",[443]]])"},
    {R"(["set_localproxy_domainwatchlist",{"domain_watchlist":{"x":1}}])", R"([[456,"json",{"x":1}]])"},
    {R"(["set_localproxy_domainwatchlist_enable",{"enabled":true}])", R"([[457,"stringbool","",true]])"},
    {R"(["request_localproxy_settings"])", R"([[448]])"},
    {R"(["request_default_kelvaron_settings"])", R"([[441]])"},
    {R"(["request_vendor_remote_settings"])", R"([[443]])"},
    {R"(["request_vendor_local_settings"])", R"([[442]])"},
    {R"(["set_vendor_local_settings",{"settings":{}}])", R"([[444,"jsonbool",{},true]])"},
    {R"(["request_vendor_user_data"])", R"([[472]])"},
    {R"(["set_vendor_user_data",{"vendorUserData":"v"}])", R"([[473,"string","v"]])"},
    {R"(["set_default_kelvaron_settings",{"a":{"value":1}}])", R"([[445,"json",{"a":{"value":1}}]])"},
    {R"(["set_allow_connect"])", R"([[447]])"},
    {R"(["set_firewall_mode",{"mode":"denylist"}])", R"([[464,"string","denylist"]])"},
    {R"(["set_firewall_domains",{"domains":["d"]}])", R"([[461,"json",["d"]]])"},
    {R"(["set_firewall_ipv4",{"ipv4":[]}])", R"([[462,"json",[]]])"},
    {R"(["set_firewall_ipv6",{"ipv6":[]}])", R"([[463,"json",[]]])"},
    {R"(["set_firewall_ports",{"ports":[53]}])", R"([[465,"json",[53]]])"},
    {R"(["request_firewall_settings"])", R"([[460]])"},
    {R"(["set_streaming_domains",{"domains":["s"]}])", R"([[484,"json",["s"]]])"},
    {R"(["set_streaming_ipv4",{"ipv4":[]}])", R"([[485,"json",[]]])"},
    {R"(["set_streaming_ipv6",{"ipv6":[]}])", R"([[486,"json",[]]])"},
    {R"(["set_streaming_ports",{"ports":[]}])", R"([[487,"json",[]]])"},
    {R"(["request_streaming_settings"])", R"([[483]])"},
    {R"(["set_connection_enable_default_route",{"enabled":true}])", R"([[466,"bool",true]])"},
    {R"(["report_external_disconnect_events",[1,2]])", R"([[475,"json",[1,2]]])"},
    {R"(["request_disconnect_reason",{"sessionUUID":"s"}])", R"([[476,"string","s"]])"},
    {R"(["set_do_not_store_credentials",{"do_not_store_credentials":true}])", R"([[479,"bool",true]])"},
    {R"(["set_network_parallel_sockets",{"guid":"g","conns":4}])", R"([[470,"netint","g",4]])"},
    {R"(["set_max_redundant_sends",{"max_redundant":2}])", R"([[471,"uint",2]])"},
    {R"(["set_language",{"language":"de"}])", R"([[488,"pair","de",""]])"},
    {R"(["speedtest",{"guid":"g"}])", R"([[490,"intstring",false,"g"]])"},
    {R"(["streamtest",{"guid":"g"}])", R"([[490,"intstring",true,"g"]])"},
    {R"(["cancel_speedtest"])", R"([[491]])"},
    {R"(["request_speedtest_results"])", R"([[492]])"},
    {R"(["report_ext_speedtest_result",{"down":1}])", R"([[493,"json",{"down":1}]])"},
    {R"(["set_allowed_ip_versions",{"ipv6":false}])", R"([[495,"bools",true,false]])"},
    {R"(["handle_url_scheme",{"url":"kelvaron://x"}])", R"([[496,"string","kelvaron://x"]])"},
    {R"(["set_app_name",{"name":"n"}])", R"([[498,"string","n"]])"},
    {R"(["request_account_deletion"])", R"([[499]])"},
    {R"(["set_request_to_disable_doh",{"request_to_disable_doh":true}])", R"([[530,"bool",true]])"},
    {R"(["set_enable_automatic_connection_priority",{"enable_automatic_priority":false}])", R"([[531,"bool",false]])"},
    {R"(["set_ulp_report_interval_seconds",{"interval":60}])", R"([[536,"uint",60]])"},
    {R"(["exit",{}])", R"([])"},
    {R"(["signal_power_state",{"pluggedIn":true}])", R"([[538,"bool",true]])"},
    {R"(["request_activation_code",{"role":"tv"}])", R"([[539,"string","tv"]])"},
    {R"(["set_app_lookup_enabled",{"enabled":true}])", R"([[540,"bool",true]])"},
    {R"(["request_feature_flags"])", R"([[541]])"},
    {R"(["report_network_share"])", R"([[506,"json",null]])"},
    {R"(["set_networksharing_display_name",{"display_name":"Laptop"}])", R"([[503,"string","Laptop"]])"},
    {R"(["set_networksharing_client_enabled",{"client_enabled":false}])", R"([[501,"bool",false]])"},
    {R"(["set_networksharing_p2p_enabled",{"p2p_enabled":true}])", R"([[528,"bool",true]])"},
    {R"(["request_networksharing_settings"])", R"([[504]])"},
    {R"(["start_networksharing_discovery"])", R"([[505]])"},
    {R"(["get_networksharing_discovery"])", R"([[514]])"},
    {R"(["connect_to_networkshare_connectcode",{"connect_code":"c"}])", R"([[511,"pair","c",""]])"},
    {R"(["reconnect_to_networkshare",{"uuid":"u"}])", R"([[512,"pair","u",""]])"},
    {R"(["request_networksharing_sharesavailable"])", R"([[513]])"},
    {R"(["set_networksharing_peer_auto_reconnect",{"uuid":"u","allow":true}])", R"([[515,"stringbool","u",true]])"},
    {R"(["set_networksharing_peer_allow_as_host",{"uuid":"u","allow":false}])", R"([[516,"stringbool","u",false]])"},
    {R"(["set_networksharing_peer_allow_as_client",{"uuid":"u","allow":true}])", R"([[517,"stringbool","u",true]])"},
    {R"(["unpair_networksharing_peer",{"uuid":"u"}])", R"([[518,"string","u"]])"},
    {R"(["request_networksharing_pair",{"uuid":"u"}])", R"([[521,"string","u"]])"},
    {R"(["allow_networksharing_pair",{"uuid":"u"}])", R"([[522,"stringbool","u",false]])"},
    {R"(["set_networksharing_pair_request_behavior",{"pair_request_behavior":"accept"}])", R"([[523,"string","accept"]])"},
    {R"(["set_networksharing_auto_pair_behavior",{"auto_pair_behavior":"manual"}])", R"([[526,"string","manual"]])"},
    {R"(["set_networksharing_always_on_discovery",{"always_on_discovery":true}])", R"([[527,"bool",true]])"},
    {R"(["set_dummy_starlink_stats",{"enable":true}])", R"([[543,"json",{"enable":true,"show_error":false}]])"},
    {R"(["set_maximum_connect_retry",{"value":3}])", R"([[542,"uint",3]])"},
    {R"(["set_maximum_transport_retry",{"value":"5"}])", R"([[544,"uint",5]])"},
    {R"(["set_transport_rotation_minutes",{"value":30}])", R"([[545,"uint",30]])"},
    {R"(["set_ulp_context_data",{"context_data":{"k":"v"}}])", R"([[546,"json",{"k":"v"}]])"},
    {R"(["start_new_ulp_report",{"trigger_immediate_send":true}])", R"([[547,"bool",true]])"},
    {R"(["send_feedback",{"feedback":"f"}])", R"([[548,"string","f"]])"},
    {R"(["send_log_report",{"filename":"f"}])", R"([[552,"log","","","f",""]])"},
    {R"(["set_packet_pool_size",{"value":5}])", R"([[553,"string","5"]])"},
    {R"(["pellmore_set_routing_mode",{"routing_mode":"rr"}])", R"([[556,"string","rr"]])"},
    {R"(["pellmore_refresh_settings"])", R"([[557]])"},
    {R"(["pellmore_refresh_stats"])", R"([[558]])"},
    {R"(["pellmore_set_monitoring_ping_destination",{"monitoring_ping_destination":"10.0.0.1"}])", R"([[559,"string","10.0.0.1"]])"},
    {R"(["post_message",{"cmd":"c","data":[1]}])", R"([[560,"stringjson","c",[1]]])"},
    {R"(["set_target_num_connections",{"upload":2,"download":3}])", R"([[562,"uints",2,3]])"},
    {R"(["set_dscp_queues",{"queues":[{"dscp":46}]}])", R"([[568,"json",[{"dscp":46}]]])"},
    {R"(["set_dscp_monitoring_tags",{}])", R"([[569,"json",[]]])"},
    {R"(["request_dscp_settings"])", R"([[567]])"},
    {R"(["set_fixed_delay",{"delay":65535}])", R"([[570,"u16",65535]])"},
    {R"(["set_traffic_rules",{"rules":[]}])", R"([[573,"json",[]]])"},
    {R"(["request_traffic_rules"])", R"([[572]])"},
    {R"(["set_device_role",{"role":"r"}])", R"([[576,"string","r"]])"},
};

// Checks three things over one walk of the table: the posts of each row, that the table names the
// same requests in the same order as the registration, and the file the posts come from.
TEST_F(ApiRequestsTest, EveryRequestPostsItsMessageWithItsRecord) {
  std::vector<std::string> names;
  for (const auto& row : kRequestRows) {
    SCOPED_TRACE(row[0]);
    const std::string name = Parse(row[0])[0].asString();
    // Only a repeat directly after the same name is folded: the three login rows count as one
    // name. Further payloads for a request must therefore stand next to its first row, or the name
    // is entered twice and the comparison with ApiRequestNames fails.
    if (names.empty() || names.back() != name) names.push_back(name);
    const Json::Value expected = Parse(row[1]);
    // Starts as an empty array and not as null, so a row that posts nothing, such as exit,
    // compares as [] with [].
    Json::Value posted(Json::arrayValue);
    for (const Json::Value& post : SendRow(row)) posted.append(post);
    // Compared as text, because Json::Value's own equality also compares the number type: a parsed
    // 302 is a signed integer while Describe appends an unsigned one, and the two would differ. As
    // text both are 302, while true and 1 still differ.
    EXPECT_EQ(rtc::JsonToCompactString(posted), rtc::JsonToCompactString(expected));
  }
  // Fails as well when a request is registered without a row here, so a new request can't go
  // untested.
  EXPECT_EQ(names, ApiRequestNames());

  // Posted from the handlers' own file: the controller takes them for a
  // user's requests, which the settings locks apply to.
  for (const std::string& file : log_->Files()) EXPECT_NE(file.find("kelvaron_api"), std::string::npos) << file;
  // The sender's name is the third element of that row's message. It does not show in the post,
  // only in this log line.
  EXPECT_TRUE(log_capture_.Contains("received server_auto_connect from kelvaron_sdk"));
  // The exit row expects no post at the observer, so this line is the sign that its handler ran.
  EXPECT_TRUE(log_capture_.Contains("Posting MSG_BEGIN_EXIT to App Monitor thread"));
  // The payload is logged in the styled form of JsonToStyledString, with a tab before each member
  // and spaces around the colon.
  EXPECT_TRUE(log_capture_.Contains("set_dummy_starlink_stats {\n\t\"enable\" : true,"));
}

// A request is posted whole or not at all; the refusal names the member
// (never its value) in the report its family uses for errors.
TEST_F(ApiRequestsTest, MalformedPayloadsAreRefusedWithTheFamilysReport) {
  // One refused request: the message sent, the name of the report that must answer it, and a part
  // of the text that report must contain.
  struct Row {
    const char* message;
    const char* report;
    const char* why;
  };
  // The rows keep two refusals apart. Text that is not wholly a number, "7x", has the wrong type;
  // text that is one, "-1", is read first and then found out of range. The range is that of the
  // record: 70000 is past the 65535 a 16-bit delay can hold, and 3000000000 past the 2147483647 of
  // a 32-bit int.
  const Row rows[] = {
      {R"(["set_privacy_killswitch",{}])", "report_settings_error", R"(missing "killswitch")"},
      {R"(["set_privacy_killswitch",{"killswitch":null}])", "report_settings_error",
       R"("killswitch" has the wrong type)"},
      {R"(["set_privacy_killswitch",{"killswitch":"yes"}])", "report_settings_error",
       R"("killswitch" has the wrong type)"},
      {R"(["set_global_retransmission",{"enable":null}])", "report_settings_error", R"("enable" has the wrong type)"},
      {R"(["set_network_priority",{"network":"n","priority":"7x"}])", "report_settings_error",
       R"("priority" has the wrong type)"},
      {R"(["set_network_priority",{"network":"n","priority":-1}])", "report_settings_error",
       R"("priority" is out of range)"},
      {R"(["set_network_priority",{"priority":1}])", "report_settings_error", R"(missing "network")"},
      {R"(["set_max_redundant_sends",{"max_redundant":"-1"}])", "report_settings_error",
       R"("max_redundant" is out of range)"},
      {R"(["set_fixed_delay",{"delay":70000}])", "report_settings_error", R"("delay" is out of range)"},
      {R"(["set_driver",{"driver":3000000000}])", "report_settings_error", R"("driver" is out of range)"},
      {R"(["set_network_limit",{"network":"n","max":1e30}])", "report_settings_error", R"("max" is out of range)"},
      {R"(["request_historic_connection_stats",{"dataSince":-5}])", "report_settings_error",
       R"("dataSince" is out of range)"},
      {R"(["set_connection_algorithm",5])", "report_settings_error", "the payload is not an object"},
      {R"(["set_connection_algorithm",{"algorithm":{}}])", "report_settings_error",
       R"("algorithm" has the wrong type)"},
      {R"(["set_dns_servers",{"dns_addresses":"x"}])", "report_settings_error", R"("dns_addresses" has the wrong type)"},
      {R"(["set_dscp_monitoring_tags",{"dscp":5}])", "report_settings_error", R"("dscp" has the wrong type)"},
      {R"(["report_network_handle",{"handle":"12ab"}])", "report_settings_error", R"("handle" has the wrong type)"},
      {R"(["set_networksharing_client_enabled",{}])", "report_settings_error", R"(missing "client_enabled")"},
      {R"(["perform_isp_action",{"guid":"g"}])", "report_settings_error", R"(missing "action_id")"},
      {R"(["perform_isp_action",{"guid":"","action_id":"a"}])", "report_settings_error", R"("guid" is empty)"},
      {R"(["login",{"username":"u","password":{"secret":"hunter2"}}])", "report_login_error",
       R"("password" has the wrong type)"},
      {R"(["login",{"username":"u","password":"hunter2","directory":[]}])", "report_login_error",
       R"("directory" has the wrong type)"},
      {R"(["login_auto",{"allowCheck":"maybe"}])", "report_login_error", R"("allowCheck" has the wrong type)"},
      {R"(["account_check",{}])", "report_account_check_result", R"(missing "username")"},
      {R"(["account_link",{"username":"u","password":"p","create":"perhaps"}])", "report_account_create_result",
       R"("create" has the wrong type)"},
      {R"(["server_auto_connect",{"server":[]}])", "report_connect_error", R"("server" has the wrong type)"},
      {R"(["send_log_report",{"message":{}}])", "report_log_result", R"("message" has the wrong type)"},
      {R"(["request_activation_code",{"role":[]}])", "report_activation_code", R"("role" has the wrong type)"},
      // A missing or misspelt member never resets a setting to a default,
      // and a word out of a fixed set must be one of them.
      {R"(["set_connection_transport",{}])", "report_settings_error", R"(missing "transport_mode")"},
      {R"(["set_connection_transport",{"transport_mod":"udp"}])", "report_settings_error",
       R"(missing "transport_mode")"},
      {R"(["set_connection_transport",{"transport_mode":"bogus"}])", "report_settings_error",
       R"("transport_mode" is not one of auto, tcp, tcp-multi, udp, https)"},
      {R"(["set_tcp_cca",{}])", "report_settings_error", R"(missing "tcp_cca")"},
      {R"(["set_global_retransmission",{}])", "report_settings_error", R"(missing "enable")"},
      {R"(["set_encryption_enabled",{"guid":"g"}])", "report_settings_error", R"(missing "enable")"},
      {R"(["set_connection_algorithm",{"algorithm":"bonding"}])", "report_settings_error",
       R"("algorithm" is not one of RR, LL, MM, VMM, RD, SP, STR)"},
      {R"(["set_networksharing_pair_request_behavior",{"pair_request_behavior":"REJECT"}])", "report_settings_error",
       R"("pair_request_behavior" is not one of ask, accept, reject)"},
      {R"(["set_networksharing_auto_pair_behavior",{"auto_pair_behavior":"sometimes"}])", "report_settings_error",
       R"("auto_pair_behavior" is not one of auto_user_team, auto_user, manual)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    // Nothing may be posted for a refused request. The follow-up inside Send still has to arrive,
    // so each row also shows that the connection outlives the refusal.
    EXPECT_TRUE(Send(row.message).empty());
    const std::optional<RawApiClient::Message> report = client_.ReadReport(row.report, 5000);
    // Fatal, because the report is read through right below; a row without its report ends the
    // test and the rows after it are not tried.
    ASSERT_TRUE(report);
    // A report has the shape of a request: the name first, the payload as element 1.
    const Json::Value payload = Parse(report->text)[1];
    EXPECT_EQ(payload["type"].asInt(), kInvalidArgumentError);
    // Looked for as a part of the text, so the wording around it is free to change.
    EXPECT_NE(payload["msg"].asString().find(row.why), std::string::npos) << payload["msg"].asString();
    // Matters for the two login rows that carry this word: once inside a password of the wrong
    // type, and once as a valid password beside a directory that is refused. The member at fault
    // may be named, but the password must not come along.
    EXPECT_EQ(payload["msg"].asString().find("hunter2"), std::string::npos);
    // Many requests share this report, so it also carries the request's name for the client to
    // tell which one was refused. The other families' reports are not checked for it.
    if (std::string(row.report) == "report_settings_error") {
      EXPECT_EQ(payload["setting"].asString(), Parse(row.message)[0].asString());
    }
  }
  // The same holds for the log, over all rows at once.
  EXPECT_FALSE(log_capture_.Contains("hunter2"));
}

// Every id the table posts reaches a case of the controller: walked over
// every request name, none ends in the controller's "unknown message" line.
TEST_F(ApiRequestsTest, EveryPostedIdIsHandledByTheController) {
  // Collected over the whole table and checked once at the end, so one run lists every id that is
  // dropped and not just the first.
  std::set<uint32_t> unhandled;
  for (const auto& row : kRequestRows) {
    SCOPED_TRACE(row[0]);
    // Emptied for each row, so a line found below was written for this row's posts.
    log_capture_.Clear();
    // SendRow has run the controller's queue by the time it returns, so a line about an unknown
    // message is already in the log when the loop looks for it.
    for (const Json::Value& post : SendRow(row)) {
      const uint32_t id = post[0].asUInt();
      // The space after the id ends the number, so an id is not taken for the start of a longer
      // one.
      if (log_capture_.Contains("Got an unknown message type! " + std::to_string(id) + " ")) unhandled.insert(id);
    }
  }
  EXPECT_TRUE(unhandled.empty()) << "ids the controller drops: "
                                 << ::testing::PrintToString(std::vector<uint32_t>(unhandled.begin(), unhandled.end()));
}

// What an attacker or a careless client sends: a name nobody handles is
// answered, text nested far past any real request and text that is not
// UTF-8 are refused, and the service goes on.
TEST_F(ApiRequestsTest, OddMessagesAreAnsweredOrRefusedAndTheServiceLives) {
  // An unknown name belongs to no family, and the settings report answers it. As with a refused
  // payload, nothing is posted.
  EXPECT_TRUE(Send(R"(["set_warp_drive",{"on":true}])").empty());
  std::optional<RawApiClient::Message> report = client_.ReadReport("report_settings_error", 5000);
  ASSERT_TRUE(report);
  Json::Value payload = Parse(report->text)[1];
  EXPECT_EQ(payload["setting"].asString(), "set_warp_drive");
  EXPECT_EQ(payload["type"].asInt(), kInvalidArgumentError);
  EXPECT_EQ(payload["msg"].asString(), "Unknown request set_warp_drive");

  // 1100 levels in 2.2 KB: jsoncpp would throw past its own limit.
  EXPECT_TRUE(Send(std::string(1100, '[') + std::string(1100, ']')).empty());
  // The same depth again, now as the payload of a known request, so the limit has to hold for the
  // message as a whole and not just for its outermost value.
  EXPECT_TRUE(Send(R"(["set_app_name",)" + std::string(1100, '[') + std::string(1100, ']') + "]").empty());

  // Bytes that are not UTF-8, raw or as a lone surrogate's escape, in a value
  // or a member name: refused before anything is posted (and stored).
  EXPECT_TRUE(Send("[\"set_app_name\",{\"name\":\"ab\xff\xfe\"}]").empty());
  // C0 AF is a two-byte form of "/", which UTF-8 allows only as the single byte 2F. A check that
  // merely matched lead bytes with continuation bytes would let it through.
  EXPECT_TRUE(Send("[\"set_app_name\",{\"name\":\"\xc0\xaf\"}]").empty());
  // The message itself is plain ASCII here, as the raw string keeps the backslash. The bad
  // character comes into being only when JSON resolves the escape: DC00 is the second half of a
  // surrogate pair without its first and has no UTF-8 form.
  EXPECT_TRUE(Send(R"(["set_app_name",{"name":"\udc00"}])").empty());
  // "name" is valid this time and only the extra member's name is not, so member names have to be
  // checked too, also those the handler does not read.
  EXPECT_TRUE(Send("[\"set_app_name\",{\"name\":\"n\",\"\xff\":1}]").empty());
  EXPECT_TRUE(log_capture_.Contains("Refused a message with text that is not UTF-8"));
  // The counterpart that must pass: the same letter once as its two raw bytes C3 A9 and once as a
  // JSON escape. The doubled backslash leaves the escape for the JSON reader to resolve.
  const std::vector<Json::Value> posts = Send("[\"set_app_name\",{\"name\":\"caf\xc3\xa9 \\u00e9\"}]");
  // Fatal, as the lines below index the first post.
  ASSERT_EQ(posts.size(), 1u);
  // The post reads [498,"string",text], so the text is at index 2. Both spellings of the letter
  // must have become the same two bytes.
  EXPECT_EQ(posts[0][0].asUInt(), 498u);
  EXPECT_EQ(posts[0][2].asString(), "caf\xc3\xa9 \xc3\xa9");
}

// A client that sends faster than the controller handles gets only so many
// requests queued for it, and all clients together only so many more; past
// that its requests are dropped with one line, not one line each.
TEST_F(ApiRequestsTest, RequestsWaitingForTheControllerAreCappedPerClientAndInAll) {
  // Counts the posts since its last call and empties the log. It asks for 0 posts and so does not
  // wait: this test hands its requests in by direct calls on its own thread, and their posts are
  // in the log when the calls return.
  auto posted = [this] {
    int count = 0;
    for (const Json::Value& post : log_->TakeThrough(kSentinelId, 0)) count += post[0].asUInt() == kSentinelId;
    return count;
  };
  // Lines from the fixture's start must not count towards the number of lines checked below.
  log_capture_.Clear();
  {
    // Requests handed in within this scope are counted for client 1000. The controller is not run
    // in between, so each accepted request keeps its place.
    const ScopedRequestClient flooder(1000);
    // Six times the cap, so five out of six requests must be dropped.
    for (int i = 0; i < 6 * kMaxApiRequestsInFlightPerClient; ++i) HandleInboundEvent(kSentinel);
  }
  // The first check is on what was posted, the second on the places held. They must agree, as a
  // dropped request takes no place.
  EXPECT_EQ(posted(), kMaxApiRequestsInFlightPerClient);
  EXPECT_EQ(InFlightRequests::Get().Count(1000), kMaxApiRequestsInFlightPerClient);
  const int lines = log_capture_.Count("Dropped request request_current_state: too many requests wait");
  // Dropped requests are logged at most once a second. The loop may run across the end of a
  // second, so two lines are allowed.
  EXPECT_GE(lines, 1);
  EXPECT_LE(lines, 2);

  // Other clients still get theirs in, up to the cap for all.
  for (uint64_t client = 1001; client < 1001 + 2 * kMaxApiRequestsInFlight / kMaxApiRequestsInFlightPerClient;
       ++client) {
    // There are twice as many clients as would fill the cap for all, each sending its full share,
    // so it is that cap that stops them and not a lack of requests.
    const ScopedRequestClient other(client);
    for (int i = 0; i < kMaxApiRequestsInFlightPerClient; ++i) HandleInboundEvent(kSentinel);
  }
  // Client 1000 still holds its places, as nothing has been handled yet. The others together
  // therefore get the cap for all less one client's share, and the total stands exactly at the
  // cap.
  EXPECT_EQ(posted(), kMaxApiRequestsInFlight - kMaxApiRequestsInFlightPerClient);
  EXPECT_EQ(InFlightRequests::Get().Total(), kMaxApiRequestsInFlight);

  // Handled, they give their places back.
  harness_.RunPending();
  // All places must be back. A place that was not returned would lower the cap for good and in the
  // end lock every client out.
  EXPECT_EQ(InFlightRequests::Get().Total(), 0);
  {
    // The client that was held back before is served again, so reaching the cap has no effect
    // beyond the requests that wait.
    const ScopedRequestClient flooder(1000);
    HandleInboundEvent(kSentinel);
  }
  EXPECT_EQ(posted(), 1);
  // Gives the last place back before the test ends, so that nothing is left counted against the
  // cap.
  harness_.RunPending();
}

// The members are set as b, then a, and come out as a, then b, because jsoncpp keeps an object's
// members sorted by name. The expected text also fixes the spaces around the colon and that no
// line break follows the last brace.
TEST(JsonToStyledStringTest, IndentsWithTabsOneMemberPerLine) {
  Json::Value value;
  value["b"] = false;
  value["a"] = 1;
  EXPECT_EQ(JsonToStyledString(value), "{\n\t\"a\" : 1,\n\t\"b\" : false\n}");
}

// docs/local-api.md is the table's own reference: it names every request, and
// a change of the table that does not rewrite it fails here. The tests run
// in this folder.
TEST(ApiReferenceTest, TheDocumentIsTheTablesReference) {
  // Relative to the folder the test is started in; from another folder the file is not found and
  // the test fails below.
  constexpr char kDocument[] = "../../docs/local-api.md";
  const std::string reference = ApiRequestReference();
  // Any value of the variable triggers the rewrite, not only 1. The stream is a temporary, closed
  // at the end of this statement, so the document is complete on disk before it is read back.
  // Binary mode here and below keeps line ends as they are, so the comparison is byte for byte on
  // every platform.
  if (std::getenv("KELVARON_UPDATE_API_REFERENCE")) std::ofstream(kDocument, std::ios::binary) << reference;
  std::ifstream in(kDocument, std::ios::binary);
  // Fatal, so a document that can't be opened is reported as such and not as one that differs.
  ASSERT_TRUE(in) << kDocument << " is missing";
  std::stringstream document;
  document << in.rdbuf();
  // Compared inside EXPECT_TRUE, so a difference prints the hint below and not both texts in full.
  EXPECT_TRUE(document.str() == reference)
      << kDocument << " differs from the request table; rewrite it with KELVARON_UPDATE_API_REFERENCE=1";
  // The comparison above would also pass if the generator left a request out and the document were
  // rewritten from it. This loop takes the names from the registration and asks for a heading for
  // each.
  for (const std::string& name : ApiRequestNames()) {
    // The backticks and line breaks make it the whole heading: set_localproxy_domainwatchlist is
    // not found inside the heading of set_localproxy_domainwatchlist_enable.
    EXPECT_NE(reference.find("\n## `" + name + "`\n"), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace kelvaron
