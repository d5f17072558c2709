#ifndef URLFETCHER_URLFETCHER_H_
#define URLFETCHER_URLFETCHER_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/json.h"
#include "rtc/critical_section.h"
#include "rtc/sigslot.h"
#include "rtc/socket_address.h"
#include "urlfetcher/requestnetwork.h"

typedef void CURL;
typedef void CURLM;
typedef void CURLSH;

namespace kelvaron {

class URLRequest;

// Adds the service's client data to every JSON body a fetcher sends. The
// session controller implements it; called on the request thread.
class BodyDataProvider {
 public:
  virtual ~BodyDataProvider() = default;
  virtual Json::Value DecorateBody(const Json::Value& body, bool encrypt) = 0;
};

// The options and results of one logical HTTP(S) request: a list of URLs
// tried in turn, a method, headers, a body, authorization, time-outs, the
// networks the request may leave by and how names are resolved. Owned by one
// request thread: options are set and Start runs there; Cancel and
// IsCancelled may be called from any thread.
class URLRequest {
 public:
  enum SendMode { SEND_ALL_AT_ONCE = 0, SEND_TIERED = 1, SEND_SEQUENTIAL = 2 };
  enum AuthKind { AUTH_NONE = 0, AUTH_BASIC = 1, AUTH_BEARER = 2 };
  enum Error {
    ERR_NONE = 0,
    ERR_PROXY_RESOLVE = 1,
    ERR_HOST_RESOLVE = 2,
    ERR_NOT_CONNECT = 3,
    ERR_ACCESS_DENIED = 4,
    ERR_TIMED_OUT = 5,
    ERR_SSL_CONNECT = 6,
    ERR_SSL_CERT = 7,
    ERR_SSL_CACERT = 8,
    ERR_SSL_CACERT_BADFILE = 9,
    ERR_HTTP_ERROR = 10,
    ERR_OTHER = 11,
  };

  // One network's answer in multi-result mode; no network for the default
  // route.
  struct NetworkResult {
    std::optional<RequestNetwork> network;
    int httpStatus = 0;
    std::string body;
  };

  // Emitted on the request thread after each URL attempt that ran.
  sigslot::signal1<URLRequest*, sigslot::multi_threaded_global> SignalAttemptDone;

  virtual ~URLRequest() = default;

  virtual void AddUrl(std::string url) { urls_.push_back(std::move(url)); }
  virtual void AddUrls(std::vector<std::string> urls) {
    for (auto& url : urls) urls_.push_back(std::move(url));
  }
  virtual void SetSendMode(int mode) { send_mode_ = mode; }
  virtual int GetSendMode() { return send_mode_; }
  virtual void SetTierDelayMs(int ms) { tier_delay_ms_ = ms < 0 ? 0 : ms; }
  virtual void SetTierStep(int step) { tier_step_ = step < 1 ? 1 : step; }
  virtual std::string GetUrl() { return url_; }
  virtual std::string GetHost() { return host_; }
  virtual void SetFormBody(std::string body) {
    UsePost();
    form_body_ = std::move(body);
  }
  virtual void SetJsonBody(Json::Value body, std::string text) {
    UsePost();
    json_body_ = std::move(body);
    json_body_text_ = std::move(text);
  }
  virtual void SetBasicAuth(std::string user, std::string password) { SetAuth(AUTH_BASIC, user + ":" + password); }
  virtual void SetBearerToken(std::string token) { SetAuth(AUTH_BEARER, std::move(token)); }
  virtual void SetAuth(int kind, std::string credentials) {
    auth_kind_ = kind;
    credentials_ = std::move(credentials);
  }
  virtual void UsePut() { use_put_ = true; }
  virtual void UsePost() { use_post_ = true; }
  virtual void AddRequestNetwork(std::string id, std::string address, int type) {
    RequestNetwork network;
    network.id = std::move(id);
    network.address = std::move(address);
    network.type = static_cast<uint32_t>(type);
    networks_.push_back(std::move(network));
  }
  virtual void SetRequestNetwork(std::string id, std::string address, int type) {
    networks_.clear();
    AddRequestNetwork(std::move(id), std::move(address), type);
  }
  virtual void SetRequestNetworks(std::vector<RequestNetwork> networks, bool use_default_route) {
    networks_ = std::move(networks);
    use_default_route_ = use_default_route;
  }
  virtual void SetKnownAddressesFromList(std::string host, int port, Json::Value list, int index,
                                         bool allow_dns) = 0;
  virtual void SetKnownAddresses(std::string host, int port, std::string addresses, bool allow_dns) = 0;
  virtual void SetUseDoh(bool use) { use_doh_ = use; }
  virtual void SetDohFallbackToDns(bool fallback) { doh_fallback_to_dns_ = fallback; }
  virtual void SetSendHeaders(bool send) { send_headers_ = send; }
  virtual void SetSendUserAgent(bool send) { send_user_agent_ = send; }
  virtual void SetAllowDns(bool allow) { allow_dns_ = allow; }
  virtual void Start() = 0;
  virtual void Cancel() = 0;
  virtual Error GetError() = 0;
  virtual int GetCurlResult() = 0;
  virtual int GetHttpStatus() { return http_status_; }
  virtual std::string GetResponseBody() { return response_body_; }
  virtual std::string GetCurlResultText() = 0;
  virtual bool Succeeded() = 0;
  virtual void SetTimeout(int seconds) { timeout_seconds_ = seconds < 0 ? 0 : seconds; }
  virtual void SetTransferTimeout(int seconds) { transfer_timeout_seconds_ = seconds < 0 ? 0 : seconds; }
  virtual void SetConnectTimeout(int seconds) { connect_timeout_seconds_ = seconds < 0 ? 0 : seconds; }
  virtual int GetTimeout() { return timeout_seconds_; }
  virtual int GetTransferTimeout() { return transfer_timeout_seconds_; }
  virtual int GetConnectTimeout() { return connect_timeout_seconds_; }
  virtual bool CouldNotConnect() = 0;
  virtual int GetElapsedMs() { return 0; }
  virtual bool IsCancelled() { return cancelled_; }
  virtual void AddHeader(std::string name, std::string value) {
    headers_.push_back(std::move(name));
    headers_.push_back(std::move(value));
  }
  virtual bool IsMultiResult() { return multi_result_; }
  // Keeps every network's answer; the attempt ends when all transfers have
  // ended, at the time limit, or |linger_seconds| (when above 0) after the
  // first answer.
  virtual void EnableMultiResult(int linger_seconds) {
    multi_result_ = true;
    linger_seconds_ = linger_seconds;
    send_mode_ = SEND_ALL_AT_ONCE;
  }
  // Extra header lines per network, keyed by the network's address text:
  // a JSON array of {"header", "value"} objects.
  virtual void SetNetworkHeaders(std::map<std::string, Json::Value> headers) { network_headers_ = std::move(headers); }
  virtual int GetLingerSeconds() { return linger_seconds_; }
  virtual const std::vector<NetworkResult>& GetResults() { return results_; }
  virtual void SetAcceptedStatuses(std::vector<int> statuses) { accepted_statuses_ = std::move(statuses); }
  virtual void SetName(std::string name) { name_ = std::move(name); }
  // A multipart text field; its value is sent as it stands, whatever its
  // first character.
  virtual void AddFormField(std::string name, std::string value) { form_parts_[name] = {std::move(value), false}; }
  // A multipart file part read from |path|; "path;filename=name" sends the
  // file under that name.
  virtual void AddFormFile(std::string name, std::string path) { form_parts_[name] = {"@" + path, true}; }
  // Switches certificate checks off for this request only; callers decide
  // per request, no setting reaches it.
  virtual void SetInsecure(bool insecure) { insecure_ = insecure; }
  // The largest answer body taken; a larger one ends its transfer as failed
  // (by its announced length or once that many bytes have come).
  static constexpr size_t kDefaultMaxResponseBytes = 1024 * 1024;
  virtual void SetMaxResponseBytes(size_t bytes) { max_response_bytes_ = bytes > 0 ? bytes : 1; }
  size_t GetMaxResponseBytes() const { return max_response_bytes_; }
  virtual void SetContentType(std::string type) { content_type_ = std::move(type); }

  // Getters of the options, for callers and tests.
  int GetTierDelayMs() const { return tier_delay_ms_; }
  int GetTierStep() const { return tier_step_; }
  const std::vector<std::string>& urls() const { return urls_; }
  const std::vector<RequestNetwork>& networks() const { return networks_; }
  const std::string& name() const { return name_; }
  bool allow_dns() const { return allow_dns_; }

 protected:
  struct FormPart {
    std::string value;
    bool file = false;
  };

  std::string url_;
  std::string host_;
  uint16_t port_ = 0;
  std::vector<std::string> urls_;
  int send_mode_ = SEND_TIERED;
  int tier_delay_ms_ = 1000;
  int tier_step_ = 2;
  std::string json_body_text_;
  int auth_kind_ = AUTH_NONE;
  std::string credentials_;
  Json::Value json_body_;
  std::string form_body_;
  int http_status_ = 0;
  int timeout_seconds_ = 20;
  size_t max_response_bytes_ = kDefaultMaxResponseBytes;
  int transfer_timeout_seconds_ = 0;
  int connect_timeout_seconds_ = 0;
  std::string response_body_;
  bool use_put_ = false;
  bool use_post_ = false;
  bool cancelled_ = false;
  BodyDataProvider* body_data_provider_ = nullptr;
  std::vector<RequestNetwork> networks_;
  std::string primary_ip_;
  bool use_doh_ = false;
  bool doh_fallback_to_dns_ = true;
  bool send_headers_ = true;
  bool send_user_agent_ = true;
  bool allow_dns_ = true;
  std::vector<std::string> headers_;
  bool multi_result_ = false;
  std::vector<NetworkResult> results_;
  int linger_seconds_ = 0;
  std::vector<int> accepted_statuses_;
  bool use_default_route_ = true;
  std::string name_ = "Request";
  std::map<std::string, FormPart> form_parts_;
  std::map<std::string, Json::Value> network_headers_;
  bool insecure_ = false;
  std::string content_type_;
};

// The service's HTTP(S) client over libcurl. Start runs the request to its
// end on the calling thread, over one multi handle per thread (kept between
// fetchers so connections are reused), sending parallel transfers over the
// request's networks as the send mode says; the outcome stays in the object.
// Create on the heap, configure, Start, read the results, delete; another
// thread may Cancel at any time before deletion.
class URLFetcher : public URLRequest {
 public:
  // Kinds of transfer; the DNS-over-HTTPS queries use their record type.
  enum RequestHelperType {
    HELPER_DOH_A = 1,
    HELPER_DOH_AAAA = 28,
    HELPER_NONE = 100,
    HELPER_PINNED = 101,
    HELPER_DNS = 102,
  };

  URLFetcher();
  ~URLFetcher() override;
  URLFetcher(const URLFetcher&) = delete;
  URLFetcher& operator=(const URLFetcher&) = delete;

  void SetKnownAddressesFromList(std::string host, int port, Json::Value list, int index, bool allow_dns) override;
  void SetKnownAddresses(std::string host, int port, std::string addresses, bool allow_dns) override;
  void Start() override;
  void Cancel() override;
  Error GetError() override { return MapCurlResult(curl_result_); }
  int GetCurlResult() override { return curl_result_; }
  std::string GetCurlResultText() override;
  bool Succeeded() override { return succeeded_; }
  bool CouldNotConnect() override { return curl_result_ == 7; }
  int GetElapsedMs() override { return end_ms_ < start_ms_ ? 0 : static_cast<int>(end_ms_ - start_ms_); }
  bool IsCancelled() override;

  // The name servers a transfer bound to a network asks (LookUpOnInterface);
  // by default the host's (SystemNameServers), read per request.
  void SetNameServersForTesting(std::vector<rtc::SocketAddress> servers) {
    name_servers_ = std::move(servers);
    name_servers_set_ = true;
  }

  // An octet-stream body; the caller keeps |data| alive until Start returns.
  virtual void SetRawBody(const void* data, size_t length) {
    raw_body_ = data;
    raw_body_length_ = length;
  }
  // The whole response (NUL bytes included); only kept when a raw body was
  // sent.
  virtual std::pair<const void*, size_t> GetRawResponse() { return {raw_response_.data(), raw_response_.size()}; }

  void SetBodyDataProvider(BodyDataProvider* provider) { body_data_provider_ = provider; }
  std::string GetPrimaryIp() { return primary_ip_; }

  // The known addresses of (host, port), comma-separated; "" when none.
  std::string KnownV4(const std::string& host, int port) const;
  std::string KnownV6(const std::string& host, int port) const;
  // Whether the current URL's host has known addresses usable by |network|
  // (either family without a network).
  bool HasKnownAddresses(const RequestNetwork* network) const;
  // "+host:port:addresses" for |network| (an IPv6-only one gets only IPv6).
  std::string KnownAddressResolveEntry(const RequestNetwork* network) const;

  // The network-id -> tier map of the tiered send mode.
  static std::map<std::string, int> PlanTiers(const std::vector<std::string>& ids, bool default_first, int step);

  // Every ordinary transfer of the process carries this Accept-Language
  // value when it is not empty. Any thread.
  static void SetAcceptLanguage(const std::string& value);
  static std::string GetAcceptLanguage();
  // Closes the calling thread's cached connections and its multi handle, so
  // that its next fetch opens fresh ones. Not while a fetch runs on it.
  static void ResetThreadState();
  // The name of |error|; "ERR_OTHER" for any value outside 0 to 10.
  static std::string ErrorToString(int error) {
    static const char* const kNames[] = {"ERR_NONE",        "ERR_PROXY_RESOLVE", "ERR_HOST_RESOLVE",
                                         "ERR_NOT_CONNECT", "ERR_ACCESS_DENIED", "ERR_TIMED_OUT",
                                         "ERR_SSL_CONNECT", "ERR_SSL_CERT",      "ERR_SSL_CACERT",
                                         "ERR_SSL_CACERT_BADFILE", "ERR_HTTP_ERROR"};
    if (error < ERR_NONE || error > ERR_HTTP_ERROR) return "ERR_OTHER";
    return kNames[error];
  }
  // The error a libcurl result code stands for; ERR_OTHER for success and
  // for every code without a name of its own.
  static Error MapCurlResult(int curl_result) {
    switch (curl_result) {
      case 5: return ERR_PROXY_RESOLVE;
      case 6: return ERR_HOST_RESOLVE;
      case 7: return ERR_NOT_CONNECT;
      case 9: return ERR_ACCESS_DENIED;
      case 28: return ERR_TIMED_OUT;
      case 35: return ERR_SSL_CONNECT;
      case 58: return ERR_SSL_CERT;
      case 60: return ERR_SSL_CACERT;
      case 77: return ERR_SSL_CACERT_BADFILE;
      default: return ERR_OTHER;
    }
  }

 private:
  struct RequestHelper;

  void RunAttempt();
  void RunTiered(CURLM* multi);
  void FreeRequests(CURLM* multi);
  bool IsCancelledLocked();
  CURL* CreateEasyHandle(const RequestNetwork* network);
  std::unique_ptr<RequestHelper> BuildRequest(const RequestNetwork* network, bool pin, int type, bool send_now,
                                              int priority);
  std::unique_ptr<RequestHelper> BuildDohRequest(const RequestNetwork* network, int type);
  // For a transfer bound to a network: looks the URL's host up as the
  // service's own traffic on that network's interface and pins the first
  // address for the transfer; left to the system resolver (unmarked, so
  // refused by the leak filters on a physical link) only when that finds
  // nothing.
  void PinBoundLookup(RequestHelper* helper);
  void AddAllTransfers(CURLM* multi);
  void AddNetworkTransfers(CURLM* multi, const RequestNetwork& network);
  void CreateRequests(CURLM* multi, const RequestNetwork* network, int type, int priority);
  void CreateDohRequests(CURLM* multi, const RequestNetwork* network, int type, int priority);
  void Enqueue(CURLM* multi, RequestHelper* helper);
  void AddToMulti(CURLM* multi, RequestHelper* helper);
  int ActivateTiers(CURLM* multi, uint32_t now);
  void OnDohDone(CURLM* multi, RequestHelper* query, int curl_code, long http_code);
  void OnTransferDone(CURLM* multi, RequestHelper* helper, int curl_code, long http_code, bool* stop_reading);
  bool FollowRedirect(CURLM* multi, RequestHelper* helper, long http_code);
  void LogCreatingFetcher(RequestHelper* helper, const RequestNetwork* network, int type);
  std::string AddressListFor(const RequestNetwork* network, const std::string& v4, const std::string& v6) const;
  bool Accepted(long code) const;

  uint32_t start_ms_ = 0;
  uint32_t end_ms_ = 0;
  int next_helper_id_ = 0;
  rtc::RecursiveCriticalSection lock_;
  int curl_result_ = 2;
  bool succeeded_ = false;
  std::map<std::pair<std::string, int>, std::string> known_v4_;
  std::map<std::pair<std::string, int>, std::string> known_v6_;
  std::map<int, std::vector<std::unique_ptr<RequestHelper>>> requests_by_type_;
  std::vector<RequestHelper*> sequential_queue_;
  std::vector<std::vector<RequestHelper*>> tier_buckets_;
  std::map<std::string, int> tier_of_network_;
  int current_tier_ = 0;
  uint32_t tier_deadline_ms_ = 0;
  CURLSH* share_ = nullptr;
  std::vector<rtc::SocketAddress> name_servers_;
  bool name_servers_set_ = false;
  CURLM* multi_ = nullptr;
  const void* raw_body_ = nullptr;
  size_t raw_body_length_ = 0;
  std::string raw_response_;
  // Run-loop state of the attempt in progress.
  int running_ = 0;
  bool answer_found_ = false;
  bool first_answer_seen_ = false;
  uint32_t first_answer_ms_ = 0;
  bool transport_result_recorded_ = false;
};

}  // namespace kelvaron

#endif  // URLFETCHER_URLFETCHER_H_
