#ifndef TESTS_FAKESERVICE_FAKESERVICE_H_
#define TESTS_FAKESERVICE_FAKESERVICE_H_

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace httplib {
struct Request;
struct Response;
class Server;
class SSLServer;
}

namespace kelvaron::testpeers {
class TestCertificates;
}

namespace kelvaron::testing {

// What the fake service does with one request.
struct FakeReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Waits this long before answering.
  int delay_ms = 0;
  // Aborts the connection (TCP reset) instead of answering.
  bool reset = false;
  // Never answers; the connection stays open until the client gives up or
  // the service stops.
  bool no_answer = false;

  // Hostile answers, for the client's limits:
  // Sends the status line and headers, then the body one byte every
  // |drip_interval_ms| (chunked) until it is all sent, the client hangs up
  // or the service stops.
  int drip_interval_ms = 0;
  // A body of this many bytes ("x" repeated) in place of |body|, streamed
  // with its length announced unless |hide_length| (then chunked).
  size_t oversized_bytes = 0;
  bool hide_length = false;
  // Answers 302 with the request's own path and query as the new location,
  // forever.
  bool redirect_loop = false;
  // Writes |malformed_text| raw on the connection in place of an HTTP
  // answer, then closes it.
  bool malformed = false;
  std::string malformed_text = "HTTP/1.1 2OO OK\r\nContent-Length: -5\r\n\r\n{\"token\":";
};

// Ready-made hostile replies.
FakeReply DripReply(const std::string& body, int interval_ms);
FakeReply OversizedReply(size_t bytes, bool hide_length = false);
FakeReply RedirectLoopReply();
FakeReply MalformedReply();

// One request as the fake service saw it.
struct LoggedRequest {
  std::string method;
  std::string path;
  // The path and query as sent, before decoding.
  std::string target;
  std::map<std::string, std::string> query;
  // Header names in lower case.
  std::multimap<std::string, std::string> headers;
  std::string body;
  // Multipart parts: name -> content, and name -> file name sent.
  std::map<std::string, std::string> parts;
  std::map<std::string, std::string> part_file_names;
  // The client's source address and the TLS server name it asked for
  // (empty when it sent none).
  std::string source;
  std::string sni;
  // The address the client connected to (with the service listening on a
  // wildcard address, each loopback address can stand for a server).
  std::string local;

  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

// The service's HTTPS API as the client meets it, for tests and for driving
// the client by hand: an HTTPS server on a local port whose certificate a
// test CA made at start signed (the CA goes to "<folder>/cacert.pem", the
// file the client trusts). Replies are scripted per method, path and client
// source address (each of 127.0.0.2, 127.0.0.3, ... stands for a network);
// unscripted paths answer 404. "/dns-query" answers DNS-over-HTTPS JSON
// queries from the addresses given with SetDohAddress; "/api/metric", by the
// address the client connected to, from SetMetric. Every request is
// logged. Thread-safe.
class FakeService {
 public:
  struct Options {
    // Names the certificate is valid for; addresses become IP entries.
    std::vector<std::string> names = {"localhost", "api.test", "dir.test", "server.test", "doh.test", "other.test",
                                      "127.0.0.1"};
    std::string bind_address = "127.0.0.1";
    int port = 0;  // 0: any free port
    // Also serve plain HTTP on a second port: a connectivity check,
    // "/generate_204", answers 204 unless the client's source is behind
    // the portal (SetPortal), when the portal's login page answers instead.
    bool plain_http = false;
  };

  FakeService();
  explicit FakeService(Options options);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // Makes the certificates and starts serving; false when either failed.
  bool Start();
  void Stop();
  int port() const { return port_; }
  // The folder holding "cacert.pem" (the client's resource folder).
  std::string ca_folder() const;
  // "https://<host>:<port><path>".
  std::string Url(const std::string& host, const std::string& path) const;
  // The plain-HTTP port (0 without Options::plain_http) and
  // "http://<host>:<plain port><path>".
  int plain_port() const { return plain_port_; }
  std::string PlainUrl(const std::string& host, const std::string& path) const;
  // Puts clients from |source| behind the captive portal, or frees them.
  void SetPortal(const std::string& source, bool behind);

  // Scripts the reply to |method| ("" for any) and |path| for clients from
  // |source| ("" for any); a source-specific script wins.
  void Script(const std::string& method, const std::string& path, FakeReply reply, const std::string& source = "");
  // Answers successive requests with successive replies; the last one
  // stays for every later request.
  void ScriptSequence(const std::string& method, const std::string& path, std::vector<FakeReply> replies,
                      const std::string& source = "");
  // Answers DNS-over-HTTPS queries for |host| and |type| (1 A, 28 AAAA).
  // |address| goes into the record as given, so a name or junk in place of
  // an address is bad data a client must refuse.
  void SetDohAddress(const std::string& host, int type, const std::string& address, int ttl = 300);
  // Answers DNS-over-HTTPS queries for |host| (any type) with |body| as it
  // is: text that is not JSON, wrong member types, huge answers.
  void SetDohBody(const std::string& host, const std::string& body);

  // Checks the password of |email|: a login ("email") or allocation
  // ("username") body, or a basic authorization, that names the account
  // with another password is refused with 401 before any script is looked
  // at. Requests that carry a bearer token are not checked.
  void SetAccount(const std::string& email, const std::string& password);

  // Answers unscripted "/api/metric" requests that arrive at |address| with
  // {"unifiedMetric": |metric|} after |delay_ms|.
  void SetMetric(const std::string& address, double metric, int delay_ms = 0);

  std::vector<LoggedRequest> Requests() const;
  // The logged requests for |path|, in arrival order.
  std::vector<LoggedRequest> RequestsTo(const std::string& path) const;
  void ClearLog();
  // Forgets every script, DNS-over-HTTPS address and logged request.
  void Reset();

 private:
  struct ScriptKey {
    std::string method, path, source;
    bool operator<(const ScriptKey& o) const {
      return std::tie(method, path, source) < std::tie(o.method, o.path, o.source);
    }
  };

  bool FindReply(const LoggedRequest& request, FakeReply* reply);
  // True when |request| names an account with the wrong password.
  bool WrongPassword(const LoggedRequest& request) const;
  std::string DohAnswer(const LoggedRequest& request) const;
  bool MetricReply(const LoggedRequest& request, FakeReply* reply) const;
  // Waits up to |ms| (forever when negative) or until the service stops.
  void Wait(int ms);
  bool Stopping();

  bool StartPlainHttp();

  Options options_;
  std::unique_ptr<kelvaron::testpeers::TestCertificates> certificates_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::unique_ptr<httplib::Server> plain_server_;
  std::thread plain_thread_;
  int plain_port_ = 0;
  std::function<void(const httplib::Request&, httplib::Response&)> handler_;
  std::set<std::string> portal_sources_;
  mutable std::mutex mutex_;
  std::condition_variable stopped_cv_;
  bool stopping_ = false;
  std::map<ScriptKey, std::vector<FakeReply>> scripts_;
  std::map<std::pair<std::string, int>, std::pair<std::string, int>> doh_;
  std::map<std::string, std::string> doh_bodies_;
  std::map<std::string, std::string> accounts_;
  std::map<std::string, std::pair<double, int>> metrics_;
  std::vector<LoggedRequest> log_;
};

}  // namespace kelvaron::testing

#endif  // TESTS_FAKESERVICE_FAKESERVICE_H_
