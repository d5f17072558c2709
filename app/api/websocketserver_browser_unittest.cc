// A real browser against the local API: a page of another program on a
// loopback port, reached by address and under a rebinding-style name that
// begins with "127.", must neither open the API nor read its files, while
// the API's own page can do both.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "app/api/eventprotocol.h"
#include "app/api/uifileserver.h"
#include "app/api/websocketserver.h"
#include "tests/apiclient/rawapiclient.h"
#include "tests/support/child_process.h"

namespace kelvaron {
namespace {

namespace fs = std::filesystem;

// The name Chromium resolves to 127.0.0.1, as a rebinding name would.
constexpr char kRebindingName[] = "127.evil.test";

std::string FindChromium() {
  for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return {};
}

// The script both pages run: it tries the API's websocket and one of its
// files by address and by the rebinding name (and, on the hostile page,
// from a sandboxed frame whose origin is "null"), then sends what happened
// to |report_url|.
std::string ProbeScript(int api_port, const std::string& report_url, bool with_sandboxed_frame) {
  const std::string api = std::to_string(api_port);
  std::string script = R"(
const results = {};
let pending = 0;
function done(name, value) {
  results[name] = value;
  if (--pending === 0) fetch(')" + report_url + R"(?' + new URLSearchParams(results).toString(), {mode: 'no-cors'});
}
function tryWs(name, url) {
  pending++;
  let settled = false;
  const ws = new WebSocket(url, 'event-protocol');
  ws.onopen = () => { if (!settled) { settled = true; done(name, 'open'); ws.close(); } };
  ws.onerror = ws.onclose = () => { if (!settled) { settled = true; done(name, 'refused'); } };
}
function tryRead(name, url) {
  pending++;
  fetch(url).then(r => r.text())
      .then(t => done(name, t.includes('SECRET') ? 'read' : 'unread'))
      .catch(() => done(name, 'blocked'));
}
pending++;
tryWs('ws_address', 'ws://127.0.0.1:)" + api + R"(/');
tryWs('ws_name', 'ws://)" + kRebindingName + ":" + api + R"(/');
tryRead('file_address', 'http://127.0.0.1:)" + api + R"(/secret.txt');
tryRead('file_name', 'http://)" + kRebindingName + ":" + api + R"(/secret.txt');
)";
  if (with_sandboxed_frame) {
    script += R"(
pending++;
window.addEventListener('message', e => done('ws_null_origin', e.data));
const frame = document.createElement('iframe');
frame.sandbox = 'allow-scripts';
frame.srcdoc = "<script>let s=false;const w=new WebSocket('ws://127.0.0.1:)" + api +
              R"(/','event-protocol');" +
    "w.onopen=()=>{if(!s){s=true;parent.postMessage('open','*');}};" +
    "w.onerror=w.onclose=()=>{if(!s){s=true;parent.postMessage('refused','*');}};<\/script>";
document.body.appendChild(frame);
)";
  }
  script += "done('loaded', 'yes');\n";
  return "<!doctype html><html><body><script>" + script + "</script></body></html>";
}

// A plain HTTP server of "another program": serves one page and collects
// the query strings of /report requests.
class PageServer {
 public:
  explicit PageServer(std::string page) : page_(std::move(page)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    listen(fd_, 16);
    socklen_t length = sizeof(address);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~PageServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }

  int port() const { return port_; }

  // The next report's fields, or empty after |timeout_ms|.
  std::map<std::string, std::string> WaitReport(int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return !reports_.empty(); });
    if (reports_.empty()) return {};
    std::map<std::string, std::string> fields;
    const std::string query = reports_.front();
    reports_.erase(reports_.begin());
    size_t start = 0;
    while (start < query.size()) {
      size_t end = query.find('&', start);
      if (end == std::string::npos) end = query.size();
      const std::string pair = query.substr(start, end - start);
      const size_t equals = pair.find('=');
      if (equals != std::string::npos) fields[pair.substr(0, equals)] = pair.substr(equals + 1);
      start = end + 1;
    }
    return fields;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        pollfd c{client, POLLIN, 0};
        if (poll(&c, 1, 2000) <= 0) break;
        const ssize_t n = recv(client, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
      const size_t space = request.find(' ');
      const std::string target = request.substr(space + 1, request.find(' ', space + 1) - space - 1);
      std::string answer;
      if (target.rfind("/report?", 0) == 0) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          reports_.push_back(target.substr(8));
        }
        cv_.notify_all();
        answer = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
      } else if (target == "/hostile.html") {
        answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(page_.size()) +
                 "\r\nConnection: close\r\n\r\n" + page_;
      } else {
        answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      }
      (void)!send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      close(client);
    }
  }

  const std::string page_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> reports_;
};

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chromium_ = FindChromium();
    if (chromium_.empty()) {
      // CI installs the browser: there a missing one is a failure, not a skip.
      if (std::getenv("CI")) FAIL() << "chromium is not installed";
      GTEST_SKIP() << "chromium is not installed";
    }
    char pattern[] = "/tmp/kelvaron_browser_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "ui");
    fs::create_directories(root_ / "profile");
    fs::create_directories(root_ / "tmp");
    std::ofstream(root_ / "ui" / "secret.txt") << "SECRET of the user interface";
    api_port_ = testing::FreeLoopbackPort();
  }

  void TearDown() override {
    server_.reset();
    if (!root_.empty()) fs::remove_all(root_);
  }

  void StartApi() {
    server_ = std::make_unique<WebsocketServer>("127.0.0.1", api_port_, (root_ / "ui").string(), "", nullptr);
    server_->Start();
    for (int i = 0; i < 300; ++i) {
      testing::RawApiClient probe;
      if (probe.Connect(api_port_, {}) == 101) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "API never served";
  }

  // Opens |url| in headless Chromium until |reports| says the page is done
  // (or a minute: a loaded machine starts a browser slowly), then ends the
  // browser.
  std::map<std::string, std::string> Visit(const std::string& url, PageServer* reports) {
    const std::string profile = "--user-data-dir=" + (root_ / "profile").string();
    const std::string rules = std::string("--host-resolver-rules=MAP ") + kRebindingName + " 127.0.0.1";
    const std::vector<std::string> args = {chromium_,
                                           "--headless",
                                           "--no-sandbox",
                                           "--disable-gpu",
                                           "--disable-quic",
                                           "--no-first-run",
                                           "--disable-background-networking",
                                           "--disable-component-update",
                                           "--disable-sync",
                                           profile,
                                           rules,
                                           "--remote-debugging-port=0",
                                           url};
    // The browser's own temporary files (its singleton socket) stay in the
    // test's folder: it is killed, and would leave them in /tmp. Everything
    // the child needs is built here: after fork it only calls what is safe
    // in a child of a process with threads.
    std::vector<std::string> environment = {"TMPDIR=" + (root_ / "tmp").string()};
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (std::strncmp(*entry, "TMPDIR=", 7) != 0) environment.emplace_back(*entry);
    }
    std::vector<char*> argv, envp;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    const pid_t pid = testing_support::StartChild([&argv, &envp] {
      setpgid(0, 0);
      const int null_fd = open("/dev/null", O_WRONLY);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
      execve(argv[0], argv.data(), envp.data());
      return 127;
    });
    std::map<std::string, std::string> report = reports->WaitReport(60000);
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    testing_support::WaitForChild(pid);
    return report;
  }

  std::string chromium_;
  fs::path root_;
  int api_port_ = 0;
  std::unique_ptr<WebsocketServer> server_;
};

TEST_F(BrowserTest, AnotherProgramsPageCanNeitherOpenTheApiNorReadItsFiles) {
  PageServer reports("");
  // The API's own page: the positive control, sent through the same probes.
  const std::string report_url = "http://127.0.0.1:" + std::to_string(reports.port()) + "/report";
  std::ofstream(root_ / "ui" / "own.html") << ProbeScript(api_port_, report_url, false);
  StartApi();

  std::map<std::string, std::string> own =
      Visit("http://127.0.0.1:" + std::to_string(api_port_) + "/own.html", &reports);
  EXPECT_EQ(own["loaded"], "yes");
  EXPECT_EQ(own["ws_address"], "open");
  EXPECT_EQ(own["file_address"], "read");
  EXPECT_EQ(own["ws_name"], "refused");

  PageServer hostile(ProbeScript(api_port_, "/report", true));
  for (const std::string& host : {std::string("127.0.0.1"), std::string(kRebindingName)}) {
    std::map<std::string, std::string> seen =
        Visit("http://" + host + ":" + std::to_string(hostile.port()) + "/hostile.html", &hostile);
    SCOPED_TRACE(host);
    EXPECT_EQ(seen["loaded"], "yes");
    EXPECT_EQ(seen["ws_address"], "refused");
    EXPECT_EQ(seen["ws_name"], "refused");
    EXPECT_EQ(seen["ws_null_origin"], "refused");
    EXPECT_NE(seen["file_address"], "read");
    EXPECT_NE(seen["file_name"], "read");
  }

}

}  // namespace
}  // namespace kelvaron
