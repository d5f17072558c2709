/*
 * Runs an HTTPS server, and on request a plain HTTP one, that share a single handler and answer
 * from tables the test fills in. The handler copies each request into the log, checks account
 * passwords, looks for a scripted reply, falls back to the built-in DNS, metric and portal
 * answers, and then carries out the chosen reply, including delays, resets and endless or broken
 * bodies. The tables, the log and the stop flag are shared between test threads and server workers
 * under one mutex, which is not recursive and is not held while a reply waits. Start must succeed
 * before URLs are of use, and Stop wakes waiting replies before it joins the server threads.
 */
#include "tests/fakeservice/fakeservice.h"

#include <httplib.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>

#include "json/json.h"
#include "rtc/base64.h"
#include "tests/peers/testcertificates.h"

namespace kelvaron::testing {

namespace {

std::string Lower(std::string text) {
  // The unsigned char parameter matters: passing a negative char to tolower is undefined, and
  // header bytes above 127 may be negative.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Aborts the TCP connection under |ssl|: disconnecting a TCP socket with an
// unspecified address sends a reset; the server's later write then fails
// and it closes the descriptor as usual.
void ResetConnection(const SSL* ssl) {
  // |ssl| is null for a request on the plain HTTP port, and then nothing is done.
  if (!ssl) return;
  const int fd = SSL_get_fd(ssl);
  if (fd < 0) return;
  // Linger on with a time of zero makes closing the descriptor drop unsent data and reset, rather
  // than end the connection in the normal way.
  linger hard{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
  sockaddr unspecified{};
  unspecified.sa_family = AF_UNSPEC;
  connect(fd, &unspecified, sizeof(unspecified));
}

// Waits until |server|'s thread is in its accept loop. A server stopped
// before its thread reached that loop does not see the stop and accepts
// forever: a test that starts and stops at once hung its teardown in the
// join.
bool WaitUntilListening(const httplib::Server& server) {
  // Gives up after 5000 sleeps of 1 ms, so at least five seconds, and then reports whatever the
  // state is.
  for (int i = 0; i < 5000 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return server.is_running();
}

}  // namespace

FakeReply DripReply(const std::string& body, int interval_ms) {
  FakeReply reply;
  reply.body = body;
  // Zero means "no drip" to the handler, so an interval below 1 is raised to 1 ms to keep the
  // reply a dripping one.
  reply.drip_interval_ms = interval_ms < 1 ? 1 : interval_ms;
  reply.headers.push_back({"Content-Type", "application/json"});
  return reply;
}

FakeReply OversizedReply(size_t bytes, bool hide_length) {
  FakeReply reply;
  // A size of 0 leaves the oversized path unused, and the reply goes out as an ordinary empty
  // body.
  reply.oversized_bytes = bytes;
  reply.hide_length = hide_length;
  reply.headers.push_back({"Content-Type", "application/json"});
  return reply;
}

FakeReply RedirectLoopReply() {
  FakeReply reply;
  reply.redirect_loop = true;
  return reply;
}

FakeReply MalformedReply() {
  FakeReply reply;
  reply.malformed = true;
  return reply;
}

std::string LoggedRequest::Header(const std::string& name) const {
  // Stored names are in lower case, so |name| matches in any case. A missing header and one with
  // an empty value both give an empty string; HasHeader tells them apart.
  auto it = headers.find(Lower(name));
  return it == headers.end() ? std::string() : it->second;
}

bool LoggedRequest::HasHeader(const std::string& name) const { return headers.count(Lower(name)) > 0; }

FakeService::FakeService() : FakeService(Options()) {}

FakeService::FakeService(Options options) : options_(std::move(options)) {}

// The server threads use this object and a std::thread must not be destroyed while joinable, so
// they are joined here. Calling Stop earlier as well does no harm.
FakeService::~FakeService() { Stop(); }

std::string FakeService::ca_folder() const { return certificates_ ? certificates_->folder() : std::string(); }

std::string FakeService::Url(const std::string& host, const std::string& path) const {
  return "https://" + host + ":" + std::to_string(port_) + path;
}

// The order matters: the certificate files must exist before the server loads them, the handler
// must be built before either server registers it, and the port is bound before the thread starts,
// so that a bind failure is returned here and port_ is set by the time Start returns.
bool FakeService::Start() {
  // A reset connection makes the server's next write raise SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  certificates_ = std::make_unique<kelvaron::testpeers::TestCertificates>(options_.names);
  if (!certificates_->ok()) return false;
  server_ = std::make_unique<httplib::SSLServer>(certificates_->certificate_file().c_str(),
                                                 certificates_->key_file().c_str());
  if (!server_->is_valid()) return false;
  // Stalled replies each hold a worker; keep enough for parallel networks.
  server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
  // Kept in a member so StartPlainHttp can register the same code. It runs on worker threads,
  // several at once, and |req.ssl| is null for requests on the plain port.
  handler_ = [this](const httplib::Request& req, httplib::Response& res) {
    LoggedRequest request;
    request.method = req.method;
    request.path = req.path;
    request.target = req.target;
    // A query key sent more than once keeps the last value, while repeated headers are all kept.
    for (const auto& [key, value] : req.params) request.query[key] = value;
    for (const auto& [key, value] : req.headers) request.headers.emplace(Lower(key), value);
    request.body = req.body;
    for (const auto& [key, file] : req.files) {
      request.parts[key] = file.content;
      if (!file.filename.empty()) request.part_file_names[key] = file.filename;
    }
    request.source = req.remote_addr;
    if (req.ssl) {
      const char* sni = SSL_get_servername(req.ssl, TLSEXT_NAMETYPE_host_name);
      // The name is null when the client sent none, and a string must not be built from null.
      if (sni) request.sni = sni;
    }
    // httplib adds this entry to the request headers itself, with the local address of the
    // connection.
    request.local = req.get_header_value("LOCAL_ADDR");
    FakeReply reply;
    bool scripted;
    bool refused;
    {
      // Logging, the password check and taking the next scripted reply happen in one step, so
      // parallel requests use up a sequence in the order they are logged. A refused request is
      // logged but does not use up a reply. The lock ends here because Wait, DohAnswer and
      // MetricReply take it themselves.
      std::lock_guard<std::mutex> lock(mutex_);
      log_.push_back(request);
      refused = WrongPassword(request);
      scripted = !refused && FindReply(request, &reply);
    }
    if (refused) {
      reply.status = 401;
      reply.body = R"({"error":"Invalid username or password","loginDetails":{"kelvaron":{"canLogin":false,)"
                   R"("type":"BAD_CREDENTIALS","message":"Invalid username or password"}}})";
      reply.headers.push_back({"Content-Type", "application/json"});
    } else if (!scripted) {
      // Reached when no script matched, so a script for one of these paths replaces the built-in
      // answer.
      if (request.path == "/dns-query") {
        reply.body = DohAnswer(request);
        // When the address has no metric this is false, and the request ends in the 404 below.
        reply.headers.push_back({"Content-Type", "application/dns-json"});
      } else if (request.path == "/api/metric" && MetricReply(request, &reply)) {
        reply.headers.push_back({"Content-Type", "application/json"});
      } else if (request.path == "/generate_204" && !req.ssl) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (portal_sources_.count(request.source)) {
          reply.body = "<html><body><form action=\"/portal/login\">Sign in to the guest network</form></body></html>";
          reply.headers.push_back({"Content-Type", "text/html"});
        } else {
          reply.status = 204;
        }
      } else {
        reply.status = 404;
        reply.body = "not scripted";
      }
    }
    // The delay comes first and so applies to the resets and broken answers below too. After it
    // the first matching kind wins: no answer, reset, malformed, redirect, then the body forms.
    if (reply.delay_ms > 0) Wait(reply.delay_ms);
    if (reply.no_answer) {
      // Holds this worker until Stop, even if the client has already hung up, so each such request
      // uses up one thread of the pool.
      Wait(-1);
      ResetConnection(req.ssl);
      return;
    }
    if (reply.reset) {
      ResetConnection(req.ssl);
      return;
    }
    if (reply.malformed && req.ssl) {
      // Writes straight to the TLS session, past httplib, so the client gets these bytes with no
      // valid status line before them. The reset afterwards keeps httplib's own response from
      // following.
      SSL_write(const_cast<SSL*>(req.ssl), reply.malformed_text.data(), static_cast<int>(reply.malformed_text.size()));
      ResetConnection(req.ssl);
      return;
    }
    if (reply.redirect_loop) {
      res.status = 302;
      // The target carries the query too, so a client that follows the redirect sends the very
      // same request again.
      res.set_header("Location", req.target.empty() ? request.path : req.target);
      return;
    }
    res.status = reply.status;
    std::string content_type = "text/plain";
    for (const auto& [name, value] : reply.headers) {
      // The type is handed over with the body below, so it is kept out of the other headers.
      // Without one in the reply it is text/plain.
      if (Lower(name) == "content-type")
        content_type = value;
      else
        res.set_header(name.c_str(), value);
    }
    // A 204 has no body by definition, so none is set, whatever the reply holds.
    if (reply.status == 204) return;
    if (reply.oversized_bytes > 0) {
      const size_t total = reply.oversized_bytes;
      // httplib calls this after the handler has returned, so |total| is captured by value. For
      // 100000 bytes, chunked, the calls write 65536 and then 34464, and the call at offset 100000
      // ends the body. During a stop it returns false, which breaks the transfer off.
      auto provide = [this, total](size_t offset, httplib::DataSink& sink) {
        static const std::string kBlock(64 * 1024, 'x');
        if (offset >= total || Stopping()) {
          sink.done();
          return offset >= total;
        }
        return sink.write(kBlock.data(), std::min(kBlock.size(), total - offset));
      };
      if (reply.hide_length)
        res.set_chunked_content_provider(content_type, provide);
      else
        res.set_content_provider(total, content_type,
                                 [provide](size_t offset, size_t, httplib::DataSink& sink) { return provide(offset, sink); });
      return;
    }
    if (reply.drip_interval_ms > 0) {
      const std::string body = reply.body;
      const int interval = reply.drip_interval_ms;
      // Sends one byte per call, then waits: "abc" at 100 ms goes out at about 0, 100 and 200 ms.
      // A failed write means the client has gone. Stop cuts the wait short, and the check after it
      // ends the transfer. The body is captured by value because |reply| is gone by then.
      res.set_chunked_content_provider(content_type, [this, body, interval](size_t offset, httplib::DataSink& sink) {
        if (offset >= body.size()) {
          sink.done();
          return true;
        }
        if (!sink.write(body.data() + offset, 1)) return false;
        Wait(interval);
        return !Stopping();
      });
      return;
    }
    res.set_content(reply.body, content_type.c_str());
  };
  // One pattern takes any path, because the handler itself chooses by method, path and source.
  server_->Get(".*", handler_);
  server_->Post(".*", handler_);
  server_->Put(".*", handler_);
  server_->Delete(".*", handler_);
  server_->Patch(".*", handler_);
  if (options_.port > 0) {
    if (!server_->bind_to_port(options_.bind_address.c_str(), options_.port)) return false;
    port_ = options_.port;
  } else {
    port_ = server_->bind_to_any_port(options_.bind_address.c_str());
    if (port_ <= 0) return false;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  if (!WaitUntilListening(*server_)) return false;
  // The plain server comes last, as it registers the handler built above.
  return !options_.plain_http || StartPlainHttp();
}

// Needs handler_ to be set. The port is a free one picked by the system; Options::port applies to
// the HTTPS server.
bool FakeService::StartPlainHttp() {
  plain_server_ = std::make_unique<httplib::Server>();
  plain_server_->new_task_queue = [] { return new httplib::ThreadPool(16); };
  plain_server_->Get(".*", handler_);
  plain_server_->Post(".*", handler_);
  plain_port_ = plain_server_->bind_to_any_port(options_.bind_address.c_str());
  if (plain_port_ <= 0) return false;
  plain_thread_ = std::thread([this] { plain_server_->listen_after_bind(); });
  return WaitUntilListening(*plain_server_);
}

std::string FakeService::PlainUrl(const std::string& host, const std::string& path) const {
  return "http://" + host + ":" + std::to_string(plain_port_) + path;
}

void FakeService::SetPortal(const std::string& source, bool behind) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (behind)
    portal_sources_.insert(source);
  else
    portal_sources_.erase(source);
}

// May be called more than once, or after a failed Start, since each server and thread is checked
// first. The lock must be released before the joins, because the workers need it to finish.
void FakeService::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex so that a reply just about to sleep in Wait cannot miss the wake-up.
    // Without that wake-up a reply that never answers would hold its worker, and the join below
    // would not return. Nothing sets the flag back.
    stopping_ = true;
  }
  stopped_cv_.notify_all();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
  if (plain_server_) plain_server_->stop();
  if (plain_thread_.joinable()) plain_thread_.join();
}

void FakeService::Wait(int ms) {
  // The condition variable releases the mutex while waiting, so other requests go on meanwhile.
  // Once the service is stopping this returns at once, whatever |ms| is.
  std::unique_lock<std::mutex> lock(mutex_);
  if (ms < 0)
    stopped_cv_.wait(lock, [this] { return stopping_; });
  else
    stopped_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

bool FakeService::Stopping() {
  // Takes the mutex, so it must not be called with the mutex held.
  std::lock_guard<std::mutex> lock(mutex_);
  return stopping_;
}

void FakeService::Script(const std::string& method, const std::string& path, FakeReply reply,
                         const std::string& source) {
  // A single reply is a sequence of one, and as the last of a sequence stays, it answers every
  // later match.
  ScriptSequence(method, path, {std::move(reply)}, source);
}

void FakeService::ScriptSequence(const std::string& method, const std::string& path, std::vector<FakeReply> replies,
                                 const std::string& source) {
  // FindReply takes the front of a stored sequence without checking, so an empty one must not get
  // into the map.
  if (replies.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces what was scripted for the same method, path and source, including replies not yet
  // given out.
  scripts_[{method, path, source}] = std::move(replies);
}

void FakeService::SetDohAddress(const std::string& host, int type, const std::string& address, int ttl) {
  std::lock_guard<std::mutex> lock(mutex_);
  // One address is held per host and type, and a later call replaces it. A host given only type 1
  // is answered as "no such name" for type 28.
  doh_[{host, type}] = {address, ttl};
}

bool FakeService::FindReply(const LoggedRequest& request, FakeReply* reply) {
  for (const ScriptKey& key : {ScriptKey{request.method, request.path, request.source},
                               ScriptKey{"", request.path, request.source}, ScriptKey{request.method, request.path, ""},
                               ScriptKey{"", request.path, ""}}) {
    auto it = scripts_.find(key);
    if (it != scripts_.end()) {
      *reply = it->second.front();
      // With replies A, B, C the requests get A, B, C, C and so on, because the last is not
      // removed. Clients matching the same key share one sequence.
      if (it->second.size() > 1) it->second.erase(it->second.begin());
      return true;
    }
  }
  return false;
}

void FakeService::SetDohBody(const std::string& host, const std::string& body) {
  std::lock_guard<std::mutex> lock(mutex_);
  doh_bodies_[host] = body;
}

void FakeService::SetAccount(const std::string& email, const std::string& password) {
  std::lock_guard<std::mutex> lock(mutex_);
  accounts_[email] = password;
}

// The caller holds mutex_. Nothing is checked until an account has been set.
bool FakeService::WrongPassword(const LoggedRequest& request) const {
  if (accounts_.empty()) return false;
  const std::string authorization = request.Header("authorization");
  if (authorization.rfind("Bearer ", 0) == 0) return false;
  auto wrong = [this](const std::string& email, const std::string& password) {
    auto it = accounts_.find(email);
    // An unknown account is not "wrong": the request goes on to the scripts, so a test can decide
    // on its reply there.
    return it != accounts_.end() && it->second != password;
  };
  if (authorization.rfind("Basic ", 0) == 0) {
    std::string decoded;
    rtc::Base64::Decode(authorization.substr(6), rtc::Base64::DO_LAX, &decoded, nullptr);
    // The first colon separates the two, so a password may hold colons: "user:a:b" is the account
    // "user" with the password "a:b".
    const size_t colon = decoded.find(':');
    if (colon != std::string::npos && wrong(decoded.substr(0, colon), decoded.substr(colon + 1))) return true;
  }
  Json::Value body;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  // A body that is not a JSON object names no account, so it passes. The object test is also
  // needed because members are looked up by name below.
  if (!reader->parse(request.body.data(), request.body.data() + request.body.size(), &body, &errors) ||
      !body.isObject())
    return false;
  for (const char* user_key : {"email", "username"}) {
    const Json::Value& user = body[user_key];
    if (!user.isString()) continue;
    const Json::Value& password = body["password"];
    // A password that is missing or not a string counts as empty, so a known account is refused
    // unless its own password is empty.
    if (wrong(user.asString(), password.isString() ? password.asString() : std::string())) return true;
  }
  return false;
}

// Takes the mutex itself, so the caller must not hold it. A body set with SetDohBody wins over an
// address, and a query without a name finds neither and gets status 3.
std::string FakeService::DohAnswer(const LoggedRequest& request) const {
  auto name = request.query.find("name");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto raw = name == request.query.end() ? doh_bodies_.end() : doh_bodies_.find(name->second);
    if (raw != doh_bodies_.end()) return raw->second;
  }
  auto type_text = request.query.find("type");
  // Just the text "AAAA" selects 28; any other type, the number "28" or no type at all is looked
  // up as an A query.
  const int type = type_text != request.query.end() && type_text->second == "AAAA" ? 28 : 1;
  Json::Value answer(Json::objectValue);
  answer["Status"] = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = name == request.query.end() ? doh_.end() : doh_.find({name->second, type});
  if (it == doh_.end()) {
    answer["Status"] = 3;  // no such name
  } else {
    Json::Value record(Json::objectValue);
    record["name"] = name->second;
    record["type"] = type;
    record["TTL"] = it->second.second;
    record["data"] = it->second.first;
    answer["Answer"].append(record);
  }
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, answer);
}

void FakeService::SetMetric(const std::string& address, double metric, int delay_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  metrics_[address] = {metric, delay_ms};
}

// Takes the mutex itself. It fills in the body and the delay but does not wait: the handler does
// so later without the lock, so a slow metric does not hold up other requests. |reply| is
// untouched when the address has no metric.
bool FakeService::MetricReply(const LoggedRequest& request, FakeReply* reply) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = metrics_.find(request.local);
  if (it == metrics_.end()) return false;
  Json::Value answer(Json::objectValue);
  answer["unifiedMetric"] = it->second.first;
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  reply->body = Json::writeString(writer, answer);
  reply->delay_ms = it->second.second;
  return true;
}

std::vector<LoggedRequest> FakeService::Requests() const {
  // Returns a copy made under the lock, so the caller can read it while requests keep arriving.
  std::lock_guard<std::mutex> lock(mutex_);
  return log_;
}

std::vector<LoggedRequest> FakeService::RequestsTo(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<LoggedRequest> matching;
  for (const LoggedRequest& request : log_)
    if (request.path == path) matching.push_back(request);
  return matching;
}

// Also drops accounts, metrics, raw DNS bodies and portal sources. The servers keep running on the
// same ports with the same certificate, and a reply already under way goes on from its own copy.
void FakeService::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  scripts_.clear();
  doh_.clear();
  doh_bodies_.clear();
  accounts_.clear();
  metrics_.clear();
  portal_sources_.clear();
  log_.clear();
}

void FakeService::ClearLog() {
  // Scripts stay, and so does the position each sequence has reached.
  std::lock_guard<std::mutex> lock(mutex_);
  log_.clear();
}

}  // namespace kelvaron::testing
