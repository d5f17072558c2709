/*
 * Fetches a list of URLs with libcurl, one after the other until one gives an accepted answer,
 * running several transfers for each over the networks at hand. Start takes host and port from the
 * URL and calls RunAttempt, which adds transfers through AddAllTransfers and drives them in
 * RunTiered. Each transfer is pinned to an address or leaves the name to the system, and Enqueue
 * sends it at once, by tier or in sequence. The helpers belong to requests_by_type_, while the
 * queues, the tier buckets and libcurl hold plain pointers, so those are emptied before the
 * helpers are freed.
 */
#include "urlfetcher/urlfetcher.h"

#include "rtc/json.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <set>

#include "base/paths.h"
#include "base/timeutils.h"
#include "platform/socketmark.h"
#include "rtc/interface_binding.h"
#include "rtc/ip_address.h"
#include "rtc/logging.h"
#include "urlfetcher/boundlookup.h"
#include "urlfetcher/dohcache.h"

// Needs name_ in scope, so it works in the member functions and not in the free functions below.
#define FLOG(sev) RTC_LOG(sev) << name_ << ": "

namespace kelvaron {

namespace {

// Redirects one transfer follows before its last answer counts as final.
constexpr int kMaxRedirects = 10;
// A resolver's JSON answer for one name is a few hundred bytes.
constexpr size_t kMaxDohAnswerBytes = 64 * 1024;

// Cut to 32 bits, the clock wraps after about 49.7 days. Unsigned differences stay right across a
// wrap, so these times are subtracted from each other and never compared directly.
uint32_t Now32() { return static_cast<uint32_t>(NowMonotonicMillis()); }

std::mutex& AcceptLanguageMutex() {
  static std::mutex mutex;
  return mutex;
}
// Made with new and never deleted, so that a thread still running at exit finds it.
// AcceptLanguageMutex must be held while the reference is used.
std::string& AcceptLanguageValue() {
  static std::string* value = new std::string();
  return *value;
}

// The generator that picks a resolver address. Shared by every request
// thread, so it is drawn from under a lock.
std::mutex random_mutex;
// The caller holds random_mutex, both to draw and to seed.
std::minstd_rand& Random() {
  static std::minstd_rand generator;
  return generator;
}

// What the socket callbacks of a transfer need: the interface its sockets
// are bound to (0: left to the routing table).
struct SocketContext {
  int interface_index = 0;
};

// The request thread's multi handle (its connection cache serves every
// fetcher of the thread) and the socket contexts its cached connections may
// still close sockets with. The multi handle goes first at thread end so no
// close callback outlives its context.
struct ThreadState {
  CURLM* multi = nullptr;
  std::map<int, std::unique_ptr<SocketContext>> contexts;

  ~ThreadState() {
    if (multi) curl_multi_cleanup(multi);
    multi = nullptr;
  }

  // One context per interface index, made on first use. It outlives the transfer that asked for
  // it, because a connection in the multi handle's cache keeps the pointer for its close callback.
  SocketContext* ContextFor(int interface_index) {
    auto& context = contexts[interface_index];
    if (!context) {
      context = std::make_unique<SocketContext>();
      context->interface_index = interface_index;
    }
    return context.get();
  }
};

ThreadState& CurrentThreadState() {
  thread_local ThreadState state;
  return state;
}

// Where one transfer's answer goes, and how much of it may come: an answer
// that grows past the limit ends the transfer with a write error instead of
// taking the process's memory.
struct BodySink {
  std::string* body = nullptr;
  size_t limit = 0;
  bool over_limit = false;
};

// Any return value other than the length passed in makes libcurl end the transfer, so 0 serves as
// the refusal.
size_t WriteCallback(char* data, size_t size, size_t count, void* target) {
  auto* sink = static_cast<BodySink*>(target);
  if (!sink || !sink->body) return 0;
  const size_t length = size * count;
  // The first comparison keeps the subtraction from wrapping below zero. With a limit of 100 and
  // 90 bytes held, 10 more are taken and 11 are refused.
  if (sink->limit > 0 && (sink->body->size() > sink->limit || length > sink->limit - sink->body->size())) {
    sink->over_limit = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  // An exception must not travel through libcurl's C code, so running out of memory becomes a
  // write error.
  try {
    sink->body->append(data, length);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return length;
}

// libcurl calls this in place of socket(), before it connects. The mark and the binding have to be
// set by then to have a say in the route.
curl_socket_t OpenSocketCallback(void* clientp, curlsocktype purpose, struct curl_sockaddr* address) {
  auto* context = static_cast<SocketContext*>(clientp);
  if (!context) return CURL_SOCKET_BAD;
  int fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  // The leak filters let the service's own marked sockets through on every
  // adapter; without the privilege to mark, the socket still works.
  platform::MarkOwnSocket(fd);
  if (context->interface_index > 0 &&
      !rtc::BindSocketToInterface(fd, address->family, context->interface_index)) {
    // Saved first, since the logging itself may change errno.
    const int error = errno;
    RTC_LOG(LS_ERROR) << ": SO_BINDTOIFINDEX failed idx=" << context->interface_index << " err=" << error;
  }
  return fd;
}

int CloseSocketCallback(void* clientp, curl_socket_t fd) {
  close(fd);
  return 0;
}

bool ParsesAs(const std::string& text, int family) {
  rtc::IPAddress address;
  return rtc::IPFromString(text, &address) && address.family() == family;
}

// An empty side adds no comma, so the result fits a resolve entry as it stands.
std::string Join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + "," + b;
}

// "[addr]" for IPv6 in resolve entries.
// Per name server: a look-up is over in a round trip or lost.
constexpr int kBoundLookupTimeoutMs = 1500;

// Colons separate the fields of a resolve entry, so an address that contains them is put in
// brackets.
std::string PinAddress(const std::string& address) {
  return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

struct UrlParts {
  std::string scheme;
  std::string host;
  int port = 0;
};

// Splits off only what pinning and redirects need. A text without "://" gives an empty scheme and
// host with port 80.
UrlParts ParseUrl(const std::string& url) {
  UrlParts parts;
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) {
    parts.port = 80;
    return parts;
  }
  parts.scheme = url.substr(0, scheme_end);
  std::string authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  std::string port_text;
  // A bracketed IPv6 host holds colons of its own, so its port is looked for only after the
  // closing bracket. The brackets are not kept in the host.
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    parts.host = authority.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    if (close != std::string::npos && close + 1 < authority.size() && authority[close + 1] == ':')
      port_text = authority.substr(close + 2);
  } else {
    const size_t colon = authority.find(':');
    parts.host = authority.substr(0, colon);
    if (colon != std::string::npos) port_text = authority.substr(colon + 1);
  }
  // An empty, overlong or non-numeric port falls back to the scheme's usual one. At most five
  // digits are taken, which std::stoi can hold.
  if (!port_text.empty() && port_text.size() <= 5 && port_text.find_first_not_of("0123456789") == std::string::npos)
    parts.port = std::stoi(port_text);
  else
    parts.port = url.rfind("https://", 0) == 0 ? 443 : 80;
  return parts;
}

}  // namespace

// One libcurl transfer of the attempt in progress; the easy handle's private
// pointer.
struct URLFetcher::RequestHelper {
  // The easy handle goes first because it still refers to the mime data and both lists, which
  // libcurl does not copy.
  ~RequestHelper() {
    if (easy) curl_easy_cleanup(easy);
    if (mime) curl_mime_free(mime);
    if (headers) curl_slist_free_all(headers);
    if (resolve) curl_slist_free_all(resolve);
  }

  // Made to be sent rather than to wait for a DNS-over-HTTPS answer.
  bool send_now = false;
  // Its host was pinned to an address DNS-over-HTTPS supplied.
  bool used_doh = false;
  // libcurl writes into this buffer for as long as the easy handle lives, so it sits beside the
  // handle in the same object.
  char error_buffer[CURL_ERROR_SIZE] = {};
  int type = HELPER_NONE;
  curl_slist* headers = nullptr;
  curl_mime* mime = nullptr;
  curl_slist* resolve = nullptr;
  std::string body;
  // Points at the body above and is itself handed to libcurl by address, so a helper must not
  // move. It is made on the heap and only its owning pointer changes place.
  BodySink sink{&body};
  CURL* easy = nullptr;
  std::string post_body;
  int id = -1;
  // In sequential mode the lowest number is sent first.
  int priority = 5;
  std::optional<RequestNetwork> network;
  bool in_multi = false;
  int redirects = 0;

  std::string NetworkName() const { return network ? network->id : "default"; }
};

URLFetcher::URLFetcher() {
  // curl_global_init has to run once per process, before any other libcurl call; the flag sees to
  // that when several threads make their first fetcher.
  static std::once_flag curl_init;
  std::call_once(curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  {
    std::lock_guard<std::mutex> lock(random_mutex);
    Random().seed(static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count()));
  }
  // Shares the DNS cache between the handles that join it. No lock functions are set, so those
  // handles must all be used from one thread at a time.
  share_ = curl_share_init();
  if (share_) curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
}

URLFetcher::~URLFetcher() {
  // libcurl does not free a share object still in use. RunAttempt has freed its easy handles by
  // the time it returns.
  if (share_) curl_share_cleanup(share_);
}

void URLFetcher::SetAcceptLanguage(const std::string& value) {
  std::lock_guard<std::mutex> lock(AcceptLanguageMutex());
  AcceptLanguageValue() = value;
}

// Closes the calling thread's cached connections. The contexts go after the multi handle, whose
// cleanup still calls the close callback with them. Not to be called while an attempt runs on this
// thread, which would be left with a dead handle.
void URLFetcher::ResetThreadState() {
  ThreadState& state = CurrentThreadState();
  if (state.multi) curl_multi_cleanup(state.multi);
  state.multi = nullptr;
  state.contexts.clear();
}

std::string URLFetcher::GetAcceptLanguage() {
  std::lock_guard<std::mutex> lock(AcceptLanguageMutex());
  return AcceptLanguageValue();
}

// The text belongs to the last recorded code, which may come from a transfer other than the last
// one to finish.
std::string URLFetcher::GetCurlResultText() { return curl_easy_strerror(static_cast<CURLcode>(curl_result_)); }

bool URLFetcher::IsCancelled() { return IsCancelledLocked(); }

bool URLFetcher::IsCancelledLocked() {
  rtc::CritScope scope(&lock_);
  return cancelled_;
}

void URLFetcher::Cancel() {
  FLOG(LS_INFO) << "Cancelling Request";
  rtc::CritScope scope(&lock_);
  cancelled_ = true;
  if (multi_) curl_multi_wakeup(multi_);
}

// ---- Known addresses ----

void URLFetcher::SetKnownAddresses(std::string host, int port, std::string addresses, bool allow_dns) {
  // An ignored call leaves allow_dns_ as it was, too.
  if (port == 0 || host.empty() || addresses.empty()) return;
  allow_dns_ = allow_dns;
  size_t start = 0;
  while (start <= addresses.size()) {
    size_t comma = addresses.find(',', start);
    if (comma == std::string::npos) comma = addresses.size();
    const std::string item = addresses.substr(start, comma - start);
    rtc::IPAddress address;
    // Items that are no literal address are skipped, including the empty one after a trailing
    // comma. No spaces are trimmed.
    if (rtc::IPFromString(item, &address)) {
      // Sorted by family, because a network can only use addresses its own address can reach.
      // Repeated calls add to the list for the same host and port.
      auto& list = address.family() == AF_INET6 ? known_v6_[{host, port}] : known_v4_[{host, port}];
      list = Join(list, address.ToString());
    }
    start = comma + 1;
  }
}

void URLFetcher::SetKnownAddressesFromList(std::string host, int port, Json::Value list, int index, bool allow_dns) {
  // A negative index is refused before the size is compared, and an item that is no string becomes
  // an empty list, which SetKnownAddresses ignores.
  if (port == 0 || host.empty() || !list.isArray() || index < 0 || index >= static_cast<int>(list.size())) return;
  const Json::Value& item = list[index];
  SetKnownAddresses(std::move(host), port, item.isString() ? item.asString() : std::string(), allow_dns);
}

std::string URLFetcher::KnownV4(const std::string& host, int port) const {
  auto it = known_v4_.find({host, port});
  return it == known_v4_.end() ? std::string() : it->second;
}

std::string URLFetcher::KnownV6(const std::string& host, int port) const {
  auto it = known_v6_.find({host, port});
  return it == known_v6_.end() ? std::string() : it->second;
}

// Without a network, either family will do. With one, only the family of its own address counts,
// and an address that does not parse matches nothing.
bool URLFetcher::HasKnownAddresses(const RequestNetwork* network) const {
  const bool v4 = known_v4_.count({host_, port_}) > 0;
  const bool v6 = known_v6_.count({host_, port_}) > 0;
  if (!network || network->address.empty()) return v4 || v6;
  rtc::IPAddress address;
  if (!rtc::IPFromString(network->address, &address)) return false;
  return address.family() == AF_INET6 ? v6 : v4;
}

std::string URLFetcher::AddressListFor(const RequestNetwork* network, const std::string& v4,
                                       const std::string& v6) const {
  // The default route may use both families. An IPv6 network gets both unless it is marked
  // ipv6_only, and any other network gets the IPv4 list alone.
  if (!network) return Join(v4, v6);
  if (ParsesAs(network->address, AF_INET6)) return network->ipv6_only ? v6 : Join(v4, v6);
  return v4;
}

// Gives entries like "+a.test:443:<addresses>", the addresses separated by commas. The leading
// plus lets libcurl expire the entry like an ordinary cached name instead of keeping it for good.
std::string URLFetcher::KnownAddressResolveEntry(const RequestNetwork* network) const {
  return "+" + host_ + ":" + std::to_string(port_) + ":" +
         AddressListFor(network, KnownV4(host_, port_), KnownV6(host_, port_));
}

// ---- Transfers ----

CURL* URLFetcher::CreateEasyHandle(const RequestNetwork* network) {
  CURL* easy = curl_easy_init();
  if (!easy) return nullptr;
  if (insecure_) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  } else {
    const std::string ca_file = GetCaBundlePath();
    if (!ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file.c_str());
  }
  // Only web requests: a redirect or a caller's URL never reaches another
  // protocol.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, WriteCallback);
  // The per-transfer limit wins over the fetcher's own time-out, and the connect limit below falls
  // back to whichever was chosen. With neither above zero libcurl's defaults stay.
  const long total = transfer_timeout_seconds_ > 0 ? transfer_timeout_seconds_ : timeout_seconds_;
  if (total > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT, total);
  const long connect = connect_timeout_seconds_ > 0 ? connect_timeout_seconds_ : total;
  if (connect > 0) curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, connect);
  // Keeps libcurl from using signals for its time-outs, which do not work in a process with
  // several threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  if (network) {
    // The "host!" prefix tells libcurl to read the rest as an address, not as the name of an
    // interface.
    const std::string source = "host!" + network->address;
    curl_easy_setopt(easy, CURLOPT_INTERFACE, source.c_str());
  }
  // Index 0 is the context for sockets left to the routing table; the default route and networks
  // without an interface index share it.
  SocketContext* context =
      CurrentThreadState().ContextFor(network ? static_cast<int>(network->interface_index) : 0);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, OpenSocketCallback);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, context);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, CloseSocketCallback);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, context);
  return easy;
}

// Sets up a transfer of the current URL without starting it. With |pin| set the host is tied to
// the known addresses. Otherwise only type HELPER_DNS looks the name up here, and a caller that
// passes another type has to supply the address itself later. Null means there is nothing to send.
std::unique_ptr<URLFetcher::RequestHelper> URLFetcher::BuildRequest(const RequestNetwork* network, bool pin, int type,
                                                                    bool send_now, int priority) {
  if (network && network->address.empty()) return nullptr;
  auto helper = std::make_unique<RequestHelper>();
  helper->send_now = send_now;
  helper->priority = priority;
  helper->easy = CreateEasyHandle(network);
  if (!helper->easy) return nullptr;
  CURL* easy = helper->easy;
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, helper->error_buffer);
  // Only replaces the method's name in the request line; whether a body goes along is decided by
  // the options further down.
  if (use_put_) curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PUT");
  if (use_post_) curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_URL, url_.c_str());

  const std::string accept_language = GetAcceptLanguage();
  if (!accept_language.empty())
    helper->headers = curl_slist_append(helper->headers, ("Accept-Language: " + accept_language).c_str());

  // At most one of the three bodies is sent: JSON before form text before raw bytes. A content
  // type filled in here stays set for the fetcher's later transfers.
  if (!json_body_.isNull()) {
    if (content_type_.empty()) content_type_ = "application/json";
    const Json::Value body =
        body_data_provider_ ? body_data_provider_->DecorateBody(Json::Value(json_body_), true) : json_body_;
    helper->headers = curl_slist_append(helper->headers, ("Content-Type: " + content_type_).c_str());
    helper->post_body = rtc::JsonToCompactString(body) + "\n";
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(helper->post_body.size()));
    // libcurl keeps this pointer and does not copy the bytes, so the text lives in the helper and
    // must not change while the handle is in use. The size is set apart so that zero bytes do not
    // end the body.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, helper->post_body.c_str());
  } else if (!form_body_.empty()) {
    if (content_type_.empty()) content_type_ = "application/x-www-form-urlencoded";
    helper->headers = curl_slist_append(helper->headers, ("Content-Type: " + content_type_).c_str());
    helper->post_body = form_body_;
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(helper->post_body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, helper->post_body.c_str());
  } else if (raw_body_length_ > 0) {
    if (content_type_.empty()) content_type_ = "application/octet-stream";
    helper->headers = curl_slist_append(helper->headers, ("Content-Type: " + content_type_).c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(raw_body_length_));
    // Not copied either: the caller's buffer has to stay valid until every transfer of the fetcher
    // is done.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, raw_body_);
  }

  if (!form_parts_.empty()) {
    helper->mime = curl_mime_init(easy);
    for (const auto& [part_name, part] : form_parts_) {
      curl_mimepart* mime_part = curl_mime_addpart(helper->mime);
      curl_mime_name(mime_part, part_name.c_str());
      // Only parts added as files are read from disk: a text field that
      // happens to start with "@" (user input) must never name a file.
      if (part.file && part.value.size() > 2 && part.value[0] == '@') {
        std::string path = part.value.substr(1);
        std::string file_name;
        // "@a.log;filename=b.txt" reads the file a.log and sends it under the name b.txt; the 10
        // added below is the length of ";filename=".
        const size_t marker = path.find(";filename=");
        if (marker != std::string::npos) {
          file_name = path.substr(marker + 10);
          path = path.substr(0, marker);
        }
        curl_mime_filedata(mime_part, path.c_str());
        if (!file_name.empty()) curl_mime_filename(mime_part, file_name.c_str());
      } else {
        curl_mime_data(mime_part, part.value.data(), part.value.size());
      }
    }
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, helper->mime);
  }

  if (send_headers_) {
    // Names and values alternate; a last name without a value is left out.
    for (size_t i = 0; i + 1 < headers_.size(); i += 2)
      helper->headers = curl_slist_append(helper->headers, (headers_[i] + ": " + headers_[i + 1]).c_str());
  }
  if (network) {
    // Extra header lines are kept by the network's own address, not by its id.
    auto it = network_headers_.find(network->address);
    if (it != network_headers_.end() && it->second.isArray()) {
      for (const Json::Value& line : it->second) {
        if (!line.isObject() || !line["header"].isString() || !line["value"].isString()) continue;
        helper->headers = curl_slist_append(
            helper->headers, (line["header"].asString() + ": " + line["value"].asString()).c_str());
      }
    }
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, helper->headers);
  helper->sink.limit = max_response_bytes_;
  // Lets libcurl refuse an answer whose announced length is too large. The sink counts the bytes
  // as they come, which also covers answers that announce none. 0 means no limit for both.
  curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_response_bytes_));
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &helper->sink);
  // Redirects are followed by the run loop, which decides per target what
  // may go along (see FollowRedirect).
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);

  if (auth_kind_ == AUTH_BEARER) {
    curl_easy_setopt(easy, CURLOPT_HTTPAUTH, CURLAUTH_BEARER);
    curl_easy_setopt(easy, CURLOPT_XOAUTH2_BEARER, credentials_.c_str());
  } else if (auth_kind_ == AUTH_BASIC) {
    curl_easy_setopt(easy, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(easy, CURLOPT_USERPWD, credentials_.c_str());
  }
  if (send_user_agent_) {
    const char* agent = GetUserAgent();
    curl_easy_setopt(easy, CURLOPT_USERAGENT, agent ? agent : "");
  }
  if (network && !network->share_text_b.empty()) {
    curl_easy_setopt(easy, CURLOPT_PROXY, network->share_text_b.c_str());
    if (!network->share_text_a.empty()) curl_easy_setopt(easy, CURLOPT_PROXYUSERPWD, network->share_text_a.c_str());
  }
  helper->type = type;
  helper->id = next_helper_id_++;
  if (network) helper->network = *network;
  if (pin) {
    helper->resolve = curl_slist_append(helper->resolve, KnownAddressResolveEntry(network).c_str());
    curl_easy_setopt(easy, CURLOPT_RESOLVE, helper->resolve);
    // Pinned transfers keep their names in the shared cache. A transfer of type HELPER_DNS does
    // not join it, so it is not answered from those pins.
    curl_easy_setopt(easy, CURLOPT_SHARE, share_);
  } else if (type == HELPER_DNS) {
    PinBoundLookup(helper.get());
  }
  // RunTiered gets from a finished easy handle back to its helper through this pointer.
  curl_easy_setopt(easy, CURLOPT_PRIVATE, helper.get());
  return helper;
}

// Looks the host up on the network's own interface and pins the first address found. The look-up
// blocks the request thread, up to 1500 ms per server, and no other transfer advances meanwhile:
// two silent servers cost 3 seconds. Without an address the helper is left as it was.
void URLFetcher::PinBoundLookup(RequestHelper* helper) {
  // The default route's transfer asks the system; a shared network's proxy
  // resolves the name itself.
  if (!helper->network || helper->network->interface_index == 0 || !helper->network->share_text_b.empty()) return;
  const RequestNetwork& network = *helper->network;
  rtc::IPAddress literal;
  // A host that is already an address needs no look-up.
  if (host_.empty() || rtc::IPFromString(host_, &literal)) return;
  rtc::IPAddress own;
  // The record type has to fit the source address: an IPv6 network asks for IPv6 addresses, and
  // any other for IPv4.
  const int family = rtc::IPFromString(network.address, &own) && own.family() == AF_INET6 ? AF_INET6 : AF_INET;
  const std::vector<rtc::SocketAddress> servers = name_servers_set_ ? name_servers_ : SystemNameServers();
  const std::vector<rtc::IPAddress> addresses =
      LookUpOnInterface(host_, family, network.interface_index, servers, kBoundLookupTimeoutMs);
  if (addresses.empty()) {
    FLOG(LS_INFO) << "No address for " << host_ << " from a look-up on " << network.id
                  << "; the system resolver is asked";
    return;
  }
  helper->resolve = curl_slist_append(
      helper->resolve, ("+" + host_ + ":" + std::to_string(port_) + ":" + PinAddress(addresses[0].ToString())).c_str());
  curl_easy_setopt(helper->easy, CURLOPT_RESOLVE, helper->resolve);
}

// Asks the DNS-over-HTTPS resolver for the current host. The resolver's own name is pinned to its
// literal addresses, so this query needs no other look-up first.
std::unique_ptr<URLFetcher::RequestHelper> URLFetcher::BuildDohRequest(const RequestNetwork* network, int type) {
  if ((network && network->address.empty()) || (type != HELPER_DOH_A && type != HELPER_DOH_AAAA)) return nullptr;
  const DohResolver resolver = GetDohResolver();
  auto helper = std::make_unique<RequestHelper>();
  helper->send_now = true;
  helper->easy = CreateEasyHandle(network);
  if (!helper->easy) return nullptr;
  CURL* easy = helper->easy;
  const std::string url = resolver.QueryUrl() + host_ + (type == HELPER_DOH_A ? "&type=A" : "&type=AAAA");
  std::string v4;
  // An empty list would make the modulo below divide by zero.
  if (!resolver.ipv4.empty()) {
    std::lock_guard<std::mutex> lock(random_mutex);
    v4 = resolver.ipv4[Random()() % resolver.ipv4.size()];
  }
  const std::string entry =
      resolver.host + ":" + std::to_string(resolver.port) + ":" + AddressListFor(network, v4, resolver.ipv6);
  helper->headers = curl_slist_append(helper->headers, "accept: application/dns-json");
  helper->resolve = curl_slist_append(helper->resolve, entry.c_str());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, helper->error_buffer);
  helper->sink.limit = kMaxDohAnswerBytes;
  curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxDohAnswerBytes));
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &helper->sink);
  curl_easy_setopt(easy, CURLOPT_RESOLVE, helper->resolve);
  curl_easy_setopt(easy, CURLOPT_SHARE, share_);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, helper->headers);
  // Smallest and largest version are both set, so the query runs over TLS 1.3 or fails.
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_3) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
  helper->type = type;
  helper->id = next_helper_id_++;
  if (network) {
    helper->network = *network;
    FLOG(LS_INFO) << "Setting interface name: " << network->id;
  }
  curl_easy_setopt(easy, CURLOPT_PRIVATE, helper.get());
  return helper;
}

void URLFetcher::LogCreatingFetcher(RequestHelper* helper, const RequestNetwork* network, int type) {
  if (!helper || !helper->easy) {
    FLOG(LS_INFO) << "CURL info is null";
    return;
  }
  std::string line = "Creating Fetcher #" + std::to_string(helper->id) + ", with type: " + std::to_string(type);
  // With a cached address, a transfer asked for as a DNS-over-HTTPS one was built as a pinned one;
  // the log line shows both types.
  if ((type == HELPER_DOH_A || type == HELPER_DOH_AAAA) && type != helper->type)
    line += " using cache hence became: " + std::to_string(helper->type);
  line += ", with Interface Name: " + (network ? network->id : std::string("default"));
  FLOG(LS_INFO) << line;
}

// ---- Which transfers, and when they go out ----

std::map<std::string, int> URLFetcher::PlanTiers(const std::vector<std::string>& ids, bool default_first, int step) {
  if (step < 1) step = 1;
  std::map<std::string, int> plan;
  for (size_t i = 0; i < ids.size(); ++i) {
    const int index = static_cast<int>(i);
    // With step 2 and four networks, the tiers are 1, 1, 2, 2 when the default route takes tier 0.
    // Otherwise the first network has tier 0 to itself and they are 0, 1, 1, 2. An id listed twice
    // gets the tier of its last place.
    plan[ids[i]] = default_first ? index / step + 1 : (index == 0 ? 0 : (index - 1) / step + 1);
  }
  return plan;
}

void URLFetcher::AddAllTransfers(CURLM* multi) {
  bool default_first = false;
  if (send_mode_ == SEND_TIERED) {
    // The default route takes tier 0 only if it will really have a transfer; otherwise the first
    // network moves up and nothing waits for an empty tier. The plan has to stand before the first
    // transfer is added, because Enqueue reads it.
    default_first = use_default_route_ && (allow_dns_ || HasKnownAddresses(nullptr));
    std::vector<std::string> ids;
    for (const RequestNetwork& network : networks_) ids.push_back(network.id);
    tier_of_network_ = PlanTiers(ids, default_first, tier_step_);
  }
  bool saw_ipv6 = false;
  for (const RequestNetwork& network : networks_) {
    AddNetworkTransfers(multi, network);
    if (allow_dns_ && use_doh_ && ParsesAs(network.address, AF_INET6)) saw_ipv6 = true;
  }
  if (use_default_route_) {
    if (allow_dns_) {
      if (use_doh_) {
        CreateRequests(multi, nullptr, HELPER_DOH_A, 3);
        // The default route asks for IPv6 addresses only if one of the networks has an IPv6
        // address.
        if (saw_ipv6) CreateRequests(multi, nullptr, HELPER_DOH_AAAA, 3);
      } else {
        CreateRequests(multi, nullptr, HELPER_DNS, 3);
      }
    }
    if (HasKnownAddresses(nullptr)) CreateRequests(multi, nullptr, HELPER_PINNED, 1);
  }
  if (send_mode_ == SEND_TIERED) {
    // Starts at -1 without a default route, so that an empty plan prints no tier.
    int highest = default_first ? 0 : -1;
    for (const auto& [id, tier] : tier_of_network_) highest = std::max(highest, tier);
    std::string plan = "Tiered plan (delay=" + std::to_string(tier_delay_ms_) + "ms, step=" +
                       std::to_string(tier_step_) + "):";
    for (int tier = 0; tier <= highest; ++tier) {
      std::vector<std::string> names;
      if (tier == 0 && default_first) names.push_back("default route");
      for (const RequestNetwork& network : networks_) {
        auto it = tier_of_network_.find(network.id);
        if (it != tier_of_network_.end() && it->second == tier &&
            std::find(names.begin(), names.end(), network.id) == names.end())
          names.push_back(network.id);
      }
      plan += " tier " + std::to_string(tier) + "=[";
      for (size_t i = 0; i < names.size(); ++i) plan += (i ? ", " : "") + names[i];
      plan += "]";
    }
    FLOG(LS_INFO) << plan;
    FLOG(LS_INFO) << "Tiered: tier 0 sent";
  }
}

void URLFetcher::AddNetworkTransfers(CURLM* multi, const RequestNetwork& network) {
  if (allow_dns_) {
    if (use_doh_) {
      rtc::IPAddress address;
      // The record type follows the family of the network's address; one that does not parse gets
      // no query.
      if (rtc::IPFromString(network.address, &address))
        CreateRequests(multi, &network, address.family() == AF_INET6 ? HELPER_DOH_AAAA : HELPER_DOH_A, 4);
    } else {
      CreateRequests(multi, &network, HELPER_DNS, 4);
    }
  }
  // This is added besides the transfer that looks the name up, so one network may have both
  // running.
  if (HasKnownAddresses(&network)) {
    CreateRequests(multi, &network, HELPER_PINNED, 2);
  } else if (HasKnownAddresses(nullptr)) {
    FLOG(LS_INFO) << "Skipping interface " << network.id << ", " << network.address
                  << ", because there is no mapped address for address family";
  }
}

// Priorities as passed in by the callers: 1 default route pinned, 2 network pinned, 3 default
// route by name, 4 network by name. Only sequential mode looks at them.
void URLFetcher::CreateRequests(CURLM* multi, const RequestNetwork* network, int type, int priority) {
  if (type == HELPER_DOH_A || type == HELPER_DOH_AAAA) {
    CreateDohRequests(multi, network, type, priority);
    return;
  }
  std::unique_ptr<RequestHelper> helper;
  if (type == HELPER_PINNED) {
    if (!HasKnownAddresses(nullptr)) return;
    helper = BuildRequest(network, true, HELPER_PINNED, true, priority);
  } else if (type == HELPER_DNS) {
    helper = BuildRequest(network, false, HELPER_DNS, true, priority);
  }
  if (!helper) return;
  LogCreatingFetcher(helper.get(), network, type);
  RequestHelper* raw = helper.get();
  // The helper gets its owner before libcurl or a queue gets the plain pointer. Growth of the list
  // moves the owning pointers, not the helpers.
  requests_by_type_[type].push_back(std::move(helper));
  Enqueue(multi, raw);
}

// May add two transfers: a query when the cache has no fresh answer, and the real request. The
// query skips tiers and queue and starts at once, since later transfers depend on it.
void URLFetcher::CreateDohRequests(CURLM* multi, const RequestNetwork* network, int type, int priority) {
  DohCache& cache = DohCache::Get();
  if (cache.NeedsQuery(host_, type)) {
    std::unique_ptr<RequestHelper> query = BuildDohRequest(network, type);
    if (!query) {
      FLOG(LS_INFO) << "Failed to Create DoH Request";
      return;
    }
    LogCreatingFetcher(query.get(), network, type);
    RequestHelper* raw = query.get();
    requests_by_type_[type].push_back(std::move(query));
    AddToMulti(multi, raw);
  }
  std::unique_ptr<RequestHelper> transfer = BuildRequest(network, false, HELPER_PINNED, false, priority);
  if (!transfer) return;
  LogCreatingFetcher(transfer.get(), network, type);
  const std::string address = cache.Lookup(host_, type);
  RequestHelper* raw = transfer.get();
  // Nothing to connect to yet: the request waits in the same list as its query, with send_now
  // still false, until OnDohDone releases it. An expired address does not wait; it is used now
  // while the query renews the cache.
  if (address.empty()) {
    requests_by_type_[type].push_back(std::move(transfer));
    return;
  }
  raw->send_now = true;
  raw->used_doh = true;
  // Pinned for the URL's own port: a pin for another port would not apply
  // and the name would silently go to the system resolver.
  raw->resolve = curl_slist_append(
      raw->resolve, ("+" + host_ + ":" + std::to_string(port_) + ":" + PinAddress(address)).c_str());
  curl_easy_setopt(raw->easy, CURLOPT_RESOLVE, raw->resolve);
  curl_easy_setopt(raw->easy, CURLOPT_SHARE, share_);
  requests_by_type_[HELPER_PINNED].push_back(std::move(transfer));
  Enqueue(multi, raw);
}

// Counted here because libcurl's own count comes only with the next curl_multi_perform, and until
// then a zero would look as if all transfers were over. A handle libcurl refuses is not counted
// and stays unused until FreeRequests.
void URLFetcher::AddToMulti(CURLM* multi, RequestHelper* helper) {
  if (curl_multi_add_handle(multi, helper->easy) == CURLM_OK) {
    helper->in_multi = true;
    ++running_;
  }
}

void URLFetcher::Enqueue(CURLM* multi, RequestHelper* helper) {
  switch (send_mode_) {
    case SEND_ALL_AT_ONCE:
      AddToMulti(multi, helper);
      break;
    case SEND_TIERED: {
      int tier = 0;
      if (helper->network) {
        auto it = tier_of_network_.find(helper->network->id);
        if (it != tier_of_network_.end()) tier = it->second;
      }
      // A transfer released late, after its tier was activated, starts at once instead of landing
      // in a bucket nobody empties again. One without a network belongs to tier 0.
      if (tier > current_tier_) {
        if (tier_buckets_.size() < static_cast<size_t>(tier) + 1) tier_buckets_.resize(tier + 1);
        tier_buckets_[tier].push_back(helper);
      } else {
        AddToMulti(multi, helper);
      }
      break;
    }
    case SEND_SEQUENTIAL:
      sequential_queue_.push_back(helper);
      break;
    default:
      break;  // kept, never sent
  }
}

// Starts whatever is due now and returns how long the caller may sleep, at most 1000 ms, so that
// cancellation and time-outs are looked at about once a second.
int URLFetcher::ActivateTiers(CURLM* multi, uint32_t now) {
  int wait_ms = 1000;
  if (send_mode_ == SEND_TIERED) {
    while (!answer_found_ && static_cast<size_t>(current_tier_) + 1 < tier_buckets_.size()) {
      // The signed difference survives a wrap of the 32-bit clock: a deadline of 100 seen from 100
      // ms before the wrap leaves 200. The next tier waits for its deadline only while something
      // is still running; if everything has failed it starts at once.
      const int32_t left = static_cast<int32_t>(tier_deadline_ms_ - now);
      if (left > 0 && running_ > 0) {
        wait_ms = std::clamp(left, 1, 1000);
        break;
      }
      const bool was_running = running_ > 0;
      ++current_tier_;
      std::vector<RequestHelper*> bucket;
      // Swapped out, so that the bucket is empty should the tier be looked at again.
      bucket.swap(tier_buckets_[current_tier_]);
      // An empty tier costs no delay of its own: the deadline is left alone and the loop looks at
      // the next tier right away.
      if (bucket.empty()) {
        FLOG(LS_INFO) << "Tiered: tier " << current_tier_ << " empty, skipping";
        continue;
      }
      std::set<std::string> ids;
      for (RequestHelper* helper : bucket) ids.insert(helper->NetworkName() == "default" ? "default route"
                                                                                           : helper->NetworkName());
      for (RequestHelper* helper : bucket) AddToMulti(multi, helper);
      // Counted from this activation, not from the start, so after an early start the following
      // tier still gets its full delay.
      tier_deadline_ms_ = now + static_cast<uint32_t>(tier_delay_ms_);
      std::string names;
      for (const std::string& id : ids) names += (names.empty() ? "" : ", ") + id;
      FLOG(LS_INFO) << "Tiered: tier " << current_tier_ << " activated (" << bucket.size() << " requests over ["
                    << names << "]; trigger: " << (was_running ? "delay-elapsed" : "fast-fail") << ")";
    }
  } else if (send_mode_ == SEND_SEQUENTIAL) {
    // One at a time: the next is taken only when nothing runs, DNS-over-HTTPS queries included.
    // Among equal priorities the one queued first goes first.
    if (!sequential_queue_.empty() && running_ == 0) {
      auto lowest = std::min_element(sequential_queue_.begin(), sequential_queue_.end(),
                                     [](RequestHelper* a, RequestHelper* b) { return a->priority < b->priority; });
      RequestHelper* next = *lowest;
      sequential_queue_.erase(lowest);
      AddToMulti(multi, next);
    }
  }
  return wait_ms;
}

// ---- Running one URL ----

void URLFetcher::Start() {
  start_ms_ = Now32();
  if (urls_.empty()) return;
  for (const std::string& url : urls_) {
    // Any code but CURLE_OK, so that a URL that is skipped does not report success.
    curl_result_ = 2;
    url_ = url;
    if (url.empty()) {
      FLOG(LS_INFO) << "url_ is empty";
      continue;
    }
    const UrlParts parts = ParseUrl(url);
    host_ = parts.host;
    port_ = static_cast<uint16_t>(parts.port);
    // Such a URL could get neither a pinned transfer nor one by name.
    if (!allow_dns_ && !HasKnownAddresses(nullptr)) {
      FLOG(LS_INFO) << "No DNS allow or known ips for this address, usage error? Moving to next url";
      end_ms_ = Now32();
      continue;
    }
    RunAttempt();
    if (succeeded_) break;
    // A server that limits the rate ends the whole request; the remaining URLs are not tried.
    if (http_status_ == 429) {
      FLOG(LS_INFO) << "Rate limited";
      break;
    }
    FLOG(LS_INFO) << "URL failed";
  }
}

void URLFetcher::RunAttempt() {
  ThreadState& state = CurrentThreadState();
  if (!state.multi) state.multi = curl_multi_init();
  CURLM* multi = state.multi;
  {
    // Cancel reads multi_ on another thread under this lock. It is set only for the length of the
    // attempt and taken back below before the method returns.
    rtc::CritScope scope(&lock_);
    multi_ = multi;
  }
  requests_by_type_.clear();
  for (int type : {HELPER_PINNED, HELPER_DNS, HELPER_DOH_A, HELPER_DOH_AAAA}) requests_by_type_[type];
  FLOG(LS_INFO) << "Starting CURL Process...";
  running_ = 0;
  current_tier_ = 0;
  tier_buckets_.clear();
  // A request cancelled before it ran makes no transfer at all.
  if (multi && !IsCancelledLocked()) AddAllTransfers(multi);
  if (multi) RunTiered(multi);
  // These hold plain pointers into requests_by_type_, so they are emptied before FreeRequests
  // destroys the helpers.
  sequential_queue_.clear();
  tier_buckets_.clear();
  tier_of_network_.clear();
  current_tier_ = 0;
  tier_deadline_ms_ = 0;
  FreeRequests(multi);
  {
    rtc::CritScope scope(&lock_);
    multi_ = nullptr;
  }
  FLOG(LS_INFO) << "Ending CURL Process... Http Status: " << http_status_;
  end_ms_ = Now32();
  SignalAttemptDone(this);
}

void URLFetcher::FreeRequests(CURLM* multi) {
  for (auto& [type, list] : requests_by_type_) {
    for (auto& helper : list) {
      // An easy handle has to leave the multi handle before it is cleaned up. The multi handle
      // stays, and with it the open connections the thread's next attempt can use.
      if (helper->in_multi && multi) curl_multi_remove_handle(multi, helper->easy);
      helper.reset();
    }
  }
  requests_by_type_.clear();
}

// 200 is accepted without being listed.
bool URLFetcher::Accepted(long code) const {
  return code == 200 || std::find(accepted_statuses_.begin(), accepted_statuses_.end(), code) !=
                            accepted_statuses_.end();
}

// Drives the transfers until an answer is accepted, nothing is left to send, the time is up or the
// request is cancelled. In multi-result mode an accepted answer does not end the loop; the linger
// time or the last transfer does.
void URLFetcher::RunTiered(CURLM* multi) {
  http_status_ = 0;
  primary_ip_.clear();
  response_body_.clear();
  raw_response_.clear();
  answer_found_ = false;
  first_answer_seen_ = false;
  transport_result_recorded_ = false;
  const uint32_t t0 = Now32();
  // Tier 0 went out just before, so the first delay counts from here.
  if (send_mode_ == SEND_TIERED) tier_deadline_ms_ = t0 + static_cast<uint32_t>(tier_delay_ms_);
  if (IsCancelledLocked()) {
    FLOG(LS_INFO) << "URLFetcher is cancelled";
    return;
  }
  int running = 0;
  curl_multi_perform(multi, &running);
  running_ = running;
  for (;;) {
    const uint32_t now = Now32();
    // The limit for the whole attempt, besides each transfer's own. With 30 seconds the loop ends
    // once more than 30000 ms have passed.
    if (static_cast<uint32_t>(timeout_seconds_) * 1000u < now - t0) {
      FLOG(LS_INFO) << "URLFetcher has timed out";
      return;
    }
    // After the first answer the others get linger_seconds_ to come in. The flag is set only when
    // that is at least 1.
    if (multi_result_ && first_answer_seen_ && linger_seconds_ > 0 &&
        static_cast<uint32_t>(linger_seconds_) * 1000u < now - first_answer_ms_) {
      FLOG(LS_INFO) << "Received a successful result body";
      return;
    }
    // Called before the wait, so that transfers due now are under way and the wait is no longer
    // than the time to the next tier.
    const int wait_ms = ActivateTiers(multi, now);
    curl_multi_wait(multi, nullptr, 0, wait_ms, nullptr);
    if (IsCancelledLocked()) {
      FLOG(LS_INFO) << "URLFetcher is cancelled";
      return;
    }
    curl_multi_perform(multi, &running);
    running_ = running;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (IsCancelledLocked()) break;
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      // Copied now: the message is gone once its handle is removed from the multi handle, which
      // both handlers below may do.
      const int result = message->data.result;
      RequestHelper* helper = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&helper));
      long code = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
      if (!helper) continue;
      if (helper->type == HELPER_DOH_A || helper->type == HELPER_DOH_AAAA) {
        OnDohDone(multi, helper, result, code);
        continue;
      }
      bool stop_reading = false;
      OnTransferDone(multi, helper, result, code, &stop_reading);
      if (stop_reading) break;
    }
    // Nothing running is not the end while a later tier still has transfers. The next round finds
    // running_ at 0 and starts it without waiting.
    const bool tier_to_come =
        send_mode_ == SEND_TIERED && static_cast<size_t>(current_tier_) + 1 < tier_buckets_.size();
    // Redirected and released transfers were counted by AddToMulti while the messages were read,
    // so they keep the loop going.
    if ((running_ == 0 && !tier_to_come && sequential_queue_.empty()) || (answer_found_ && !multi_result_)) return;
    if (IsCancelledLocked()) {
      FLOG(LS_INFO) << "URLFetcher is cancelled";
      return;
    }
  }
}

// Sends the same helper on to the redirect's target and returns true; false leaves the answer to
// OnTransferDone as a final one. After kMaxRedirects steps the redirect itself becomes the answer.
bool URLFetcher::FollowRedirect(CURLM* multi, RequestHelper* helper, long http_code) {
  if (http_code != 301 && http_code != 302 && http_code != 303 && http_code != 307 && http_code != 308) return false;
  char* target = nullptr;
  char* current = nullptr;
  // Both texts belong to the easy handle and are copied into strings of our own before its options
  // change.
  curl_easy_getinfo(helper->easy, CURLINFO_REDIRECT_URL, &target);
  curl_easy_getinfo(helper->easy, CURLINFO_EFFECTIVE_URL, &current);
  if (!target || !current || helper->redirects >= kMaxRedirects) return false;
  // libcurl writes the request's user name and password into a relative
  // target; they must neither reach the log nor travel in the URL.
  std::string next = target;
  if (CURLU* parsed = curl_url()) {
    char* clean = nullptr;
    if (curl_url_set(parsed, CURLUPART_URL, target, 0) == CURLUE_OK &&
        curl_url_set(parsed, CURLUPART_USER, nullptr, 0) == CURLUE_OK &&
        curl_url_set(parsed, CURLUPART_PASSWORD, nullptr, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_URL, &clean, 0) == CURLUE_OK) {
      next = clean;
    }
    curl_free(clean);
    curl_url_cleanup(parsed);
  }
  const UrlParts from = ParseUrl(current);
  const UrlParts to = ParseUrl(next);
  // Never from an encrypted request to a plain one.
  if (to.scheme != "https" && to.scheme != from.scheme) return false;
  FLOG(LS_INFO) << "Fetcher #" << helper->id << ", Redirected to " << next;
  // A finished handle stays in the multi handle, and libcurl runs it again only after it was
  // removed and added anew.
  curl_multi_remove_handle(multi, helper->easy);
  helper->in_multi = false;
  CURL* easy = helper->easy;
  if (to.host != from.host || to.port != from.port || to.scheme != from.scheme) {
    // Another server: it gets a plain GET, without the body, the
    // authorization or the request's own header lines, which were meant
    // for the first server only.
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    // CURLOPT_HTTPGET does not touch a custom method name, so a PUT has to be cleared on its own.
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(easy, CURLOPT_HTTPAUTH, CURLAUTH_NONE);
    curl_easy_setopt(easy, CURLOPT_USERPWD, nullptr);
    curl_easy_setopt(easy, CURLOPT_XOAUTH2_BEARER, nullptr);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  }
  curl_easy_setopt(easy, CURLOPT_URL, next.c_str());
  // The redirect's own text must not end up in front of the next answer, nor count towards its
  // limit.
  helper->body.clear();
  ++helper->redirects;
  AddToMulti(multi, helper);
  return true;
}

// Records a finished transfer. A redirect that is followed records nothing, an accepted answer
// replaces whatever was there, and a refused one is kept only as long as no accepted one has come.
void URLFetcher::OnTransferDone(CURLM* multi, RequestHelper* helper, int result, long code, bool* stop_reading) {
  if (result == CURLE_OK && FollowRedirect(multi, helper, code)) return;
  if (result == CURLE_OK || code == 301 || code == 302 || code == 303) {
    if (multi_result_ && !first_answer_seen_ && linger_seconds_ >= 1) {
      first_answer_seen_ = true;
      first_answer_ms_ = Now32();
    }
    char* ip = nullptr;
    if (curl_easy_getinfo(helper->easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip && *ip) primary_ip_ = ip;
    const bool accepted = Accepted(code);
    // In multi-result mode a later refusal must not undo an answer that
    // was already accepted.
    if (accepted) {
      succeeded_ = true;
    } else if (!answer_found_) {
      succeeded_ = false;
    }
    // Taken through c_str(), so the text ends at the first zero byte. A request with a raw body
    // also gets the full bytes in raw_response_.
    const std::string text(helper->body.c_str());
    if (multi_result_) results_.push_back({helper->network, static_cast<int>(code), text});
    auto log_yield = [&] {
      FLOG(LS_INFO) << "Fetcher #" << helper->id << ", yielded curl result " << curl_result_ << ", http code "
                    << http_status_ << ", body length " << response_body_.size() << ", type: " << helper->type
                    << ", doh: " << helper->used_doh << ", Interface Name: " << helper->NetworkName();
    };
    if (accepted) {
      curl_result_ = result;
      http_status_ = static_cast<int>(code);
      response_body_ = text;
      if (raw_body_length_ > 0) raw_response_ = helper->body;
      answer_found_ = true;
      log_yield();
      // In multi-result mode the other networks' answers of this round are
      // still wanted: the attempt may end right after it.
      *stop_reading = !multi_result_;
      return;
    }
    bool kept_zero_out = false;
    if (!answer_found_) {
      // A missing status or a 429 does not replace a status another transfer already brought:
      // after a 503, a 429 leaves 503 in place. In the other order the 503 replaces the 429.
      const bool kept_out = (code == 0 || code == 429) && http_status_ != 0;
      kept_zero_out = kept_out && code == 0;
      if (!kept_out) {
        curl_result_ = result;
        http_status_ = static_cast<int>(code);
        response_body_ = text;
        if (raw_body_length_ > 0) raw_response_ = helper->body;
        log_yield();
      }
    }
    if (!kept_zero_out) {
      FLOG(LS_INFO) << "Fetcher #" << helper->id << ", Request Completed for " << helper->type
                    << ", HTTP Status is: " << code << ", Total Requests Running: " << running_
                    << ", Interface Name: " << helper->NetworkName() << " used DoH: " << helper->used_doh;
    }
    return;
  }
  FLOG(LS_INFO) << "Skipping Fetcher #" << helper->id
                << "... Received curl error: " << curl_easy_strerror(static_cast<CURLcode>(result)) << ", http code "
                << code << " for Request Helper Type: " << helper->type << ", Interface Name: " << helper->NetworkName()
                << ", doh: " << helper->used_doh;
  // The limit shows in two ways: the sink's flag when too much arrived, libcurl's own code when
  // the announced length was too large.
  if (helper->sink.over_limit || result == CURLE_FILESIZE_EXCEEDED) {
    FLOG(LS_WARNING) << "Fetcher #" << helper->id << ", answer refused: larger than "
                     << (helper->sink.limit ? helper->sink.limit : max_response_bytes_) << " bytes";
  }
  if (result == CURLE_SSL_CONNECT_ERROR) {
    const int error = errno;
    FLOG(LS_INFO) << "SSL error: " << helper->error_buffer << " errno:" << error << "," << strerror(error);
  }
  // Until some transfer answers, the request reports why its transfers
  // failed, so that callers can tell a refused connection from a time-out.
  if (!answer_found_ && http_status_ == 0) {
    curl_result_ = result;
    transport_result_recorded_ = true;
  }
}

// Settles the look-up for every transfer waiting on this record type. The first query to finish
// decides, whatever its result: the other queries of the type are dropped with it, and the waiting
// requests are released with an address, sent by name, or dropped too if falling back is not
// allowed.
void URLFetcher::OnDohDone(CURLM* multi, RequestHelper* query, int result, long code) {
  const int type = query->type;
  if (code == 200 && result == CURLE_OK) {
    FLOG(LS_INFO) << "Fetcher #" << query->id << ", Received DoH IP Successfully for Request Helper Type: " << type
                  << ", Interface Name: " << query->NetworkName();
    // Does nothing if the body holds no usable address, so success is judged by the look-up below.
    DohCache::Get().Store(query->body, host_, type);
  } else {
    FLOG(LS_INFO) << "Fetcher #" << query->id << ", Failed to receive DoH: "
                  << "yielded curl result " << result << ", http code " << code
                  << " for Request Helper Type: " << type << ", Interface Name: " << query->NetworkName();
  }
  // May also be an older or expired address, or one another fetcher stored, even if this query
  // failed.
  const std::string address = DohCache::Get().Lookup(host_, type);
  auto& list = requests_by_type_[type];
  std::vector<RequestHelper*> released;
  for (auto it = list.begin(); it != list.end();) {
    RequestHelper* u = it->get();
    // The list holds queries and waiting requests side by side; only the queries carry the list's
    // type. Erasing frees the helper, |query| included, so it must not be used after this loop.
    if (u->type == type || (address.empty() && !doh_fallback_to_dns_)) {
      if (u->in_multi) curl_multi_remove_handle(multi, u->easy);
      // The finished query is no longer in libcurl's count, while the others removed here still
      // are.
      if (u->in_multi && u != query) --running_;
      it = list.erase(it);
      continue;
    }
    // Collected first and sent after the loop. They stay owned by this list even though their type
    // changes below.
    if (!u->send_now) released.push_back(u);
    ++it;
  }
  for (RequestHelper* u : released) {
    u->send_now = true;
    if (!address.empty()) {
      FLOG(LS_INFO) << "Fetcher #" << u->id << ", DoH becoming resolved ip";
      u->type = HELPER_PINNED;
      u->used_doh = true;
      u->resolve = curl_slist_append(
          u->resolve, ("+" + host_ + ":" + std::to_string(port_) + ":" + PinAddress(address)).c_str());
      curl_easy_setopt(u->easy, CURLOPT_RESOLVE, u->resolve);
      curl_easy_setopt(u->easy, CURLOPT_SHARE, share_);
    } else {
      FLOG(LS_INFO) << "Creating New Fetcher #" << u->id << ", DoH falling back to DNS";
      u->type = HELPER_DNS;
      // As a transfer made for the system resolver from the start: its
      // name is looked up as the service's own traffic, which the leak
      // filters and the kill switch let by.
      PinBoundLookup(u);
    }
    curl_easy_setopt(u->easy, CURLOPT_PRIVATE, u);
    // Goes through the send mode like any other transfer, so a released request may still have to
    // wait for its tier or its turn.
    Enqueue(multi, u);
  }
}

}  // namespace kelvaron
