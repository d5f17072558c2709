/*
 * Runs a real server on a loopback port against a temporary folder tree and checks its answers
 * over HTTP. The fixture makes a ui folder to serve and a data folder that must stay hidden, with
 * a link from the first into the second. A test calls StartServer first and sets host_ afterwards,
 * since that value goes into each later request. The last test needs no server and checks the
 * extension table alone.
 */
#include "app/api/uifileserver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/api/websocketserver.h"
#include "tests/apiclient/rawapiclient.h"

namespace kelvaron {
namespace {

namespace fs = std::filesystem;
using testing::HttpAnswer;
using testing::HttpRequest;

void Write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // The temporary stream is closed at the end of the statement, so the content is on disk before
  // the next request can ask for it.
  std::ofstream(path, std::ios::binary) << text;
}

// Each test gets its own folder tree and port. The exclusions, however, are state of the whole
// process, so TearDown clears them for the next test.
class UiFileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kelvaron_ui_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    ui_ = root_ / "ui";
    data_ = root_ / "data";
    Write(ui_ / "index.html", "<html>index</html>");
    Write(ui_ / "index.html.gz", "GZ-INDEX");
    Write(ui_ / "js/app.js", "console.log(1)");
    Write(ui_ / "js/app.js.gz", "GZ-APP");
    // The upper-case extension is deliberate: matching is case-sensitive, so this existing file is
    // answered 415.
    Write(ui_ / "img/logo.PNG", "png");
    Write(ui_ / "notes.txt", "notes");
    // The marker text makes a leak visible in any answer body, whatever the status.
    Write(data_ / "settings.txt", "SECRET-SETTINGS");
    fs::create_symlink(data_ / "settings.txt", ui_ / "link.txt");
    port_ = testing::FreeLoopbackPort();
  }

  void TearDown() override {
    // The server goes first, so that nothing is still serving or walking the tree when it is
    // deleted.
    server_.reset();
    SetUiFileExclusions({});
    fs::remove_all(root_);
  }

  void StartServer(const fs::path& resource, const std::vector<std::string>& exclusions) {
    // Set before the server is created, so the exclusions are in place for its first walk and its
    // first request.
    SetUiFileExclusions(exclusions);
    server_ = std::make_unique<WebsocketServer>("127.0.0.1", port_, resource.string(), "", nullptr);
    server_->Start();
    for (int i = 0; i < 300; ++i) {
      // Any status ends the wait, a refusal included: host_ is still unset here, and in the last
      // server test the file does not even exist. The loop sleeps for up to 3 seconds in all, 300
      // times 10 ms.
      if (Get("/notes.txt").status > 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "file server never answered";
  }

  HttpAnswer Get(const std::string& path, bool gzip = false, const std::string& method = "GET") {
    std::map<std::string, std::string> headers;
    // gzip is listed second on purpose, as the server has to find it anywhere in the header.
    if (gzip) headers["Accept-Encoding"] = "deflate, gzip";
    return HttpRequest(port_, method, path, host_, headers);
  }

  fs::path root_, ui_, data_;
  int port_ = 0;
  // Unset stands for a request without a Host header, which the host check refuses.
  std::optional<std::string> host_;
  std::unique_ptr<WebsocketServer> server_;
};

TEST_F(UiFileServerTest, ServesTheUiFolderWithCacheRulesAndGzipTwins) {
  StartServer(ui_, {data_.string()});
  host_ = "127.0.0.1:" + std::to_string(port_);
  // Let the walker publish its map; the disk look-up answers alike before.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Write(ui_ / "late.js", "late");  // after the walk: found on disk

  struct Row {
    std::string path;
    bool gzip;
    int status;
    std::string body;
    std::string type;
    std::string cache;  // "no-cache", "immutable" or ""
    // Whether Content-Encoding is expected. It is false for /js/app.js.gz even with gzip accepted,
    // because there the compressed file is itself the thing requested.
    bool encoded;
  } rows[] = {
      {"/", true, 200, "GZ-INDEX", "text/html", "no-cache", true},
      {"/index.html", false, 200, "<html>index</html>", "text/html", "no-cache", false},
      {"/js/app.js", true, 200, "GZ-APP", "application/javascript", "immutable", true},
      {"/js/app.js", false, 200, "console.log(1)", "application/javascript", "immutable", false},
      {"/js/app.js.gz", true, 200, "GZ-APP", "application/gzip", "immutable", false},
      {"/notes.txt", false, 200, "notes", "text/plain", "immutable", false},
      {"/late.js", false, 200, "late", "application/javascript", "immutable", false},
      {"/img/logo.PNG", false, 415, "", "", "", false},
      {"/missing.js", false, 404, "", "", "", false},
      {"/RPC2", false, 403, "", "", "", false},
      // Nothing outside the folder: parent steps, encoded or not, and links.
      {"/../data/settings.txt", false, 404, "", "", "", false},
      {"/js/../../data/settings.txt", false, 404, "", "", "", false},
      {"/%2e%2e/data/settings.txt", false, 404, "", "", "", false},
      {"/link.txt", false, 404, "", "", "", false},
  };
  for (const Row& row : rows) {
    HttpAnswer answer = Get(row.path, row.gzip);
    EXPECT_EQ(answer.body.find("SECRET"), std::string::npos) << row.path;
    if (row.status == 404 || row.status == 403) {
      // A path may be refused at different stages, so 400, 403 and 404 all count as refusals; only
      // /RPC2 is held to an exact status.
      EXPECT_TRUE(answer.status == 404 || answer.status == 403 || answer.status == 400) << row.path << " " << answer.status;
      if (row.path == "/RPC2") { EXPECT_EQ(answer.status, 403); }
      continue;
    }
    ASSERT_EQ(answer.status, row.status) << row.path;
    // The 415 row ends here, having no body or headers to compare.
    if (row.status != 200) continue;
    EXPECT_EQ(answer.body, row.body) << row.path;
    // The type only has to come first, which leaves room for a suffix such as a charset.
    EXPECT_EQ(answer.headers["content-type"].find(row.type), 0u) << row.path << " " << answer.headers["content-type"];
    EXPECT_NE(answer.headers["cache-control"].find(row.cache), std::string::npos) << row.path;
    EXPECT_EQ(answer.headers.count("content-encoding") == 1, row.encoded) << row.path;
  }

  // A POST changes nothing and is answered 200.
  EXPECT_EQ(Get("/anything", false, "POST").status, 200);
}

// A host passes only with the server's own port: "localhost" alone is refused, while "localhost:"
// plus the port is served.
TEST_F(UiFileServerTest, TheHostCheckRefusesForeignAndMissingHosts) {
  StartServer(ui_, {data_.string()});
  struct Row {
    std::optional<std::string> host;
    int protected_status;
  } rows[] = {
      {"127.0.0.1:" + std::to_string(port_), 200},
      {"localhost:" + std::to_string(port_), 200},
      {"127.evil.example:" + std::to_string(port_), 403},  // a rebinding name
      {"localhost", 403},
      {std::nullopt, 403},
      // Checked whole: the part before a NUL is no pass.
      {"127.0.0.1:" + std::to_string(port_) + std::string(1, '\0') + ".evil.example", 403},
  };
  for (const Row& row : rows) {
    host_ = row.host;
    EXPECT_EQ(Get("/notes.txt").status, row.protected_status) << row.host.value_or("-");
  }
  // With protection off, the foreign name that got 403 above is served.
  server_->SetApiProtection(false);
  host_ = "127.evil.example:" + std::to_string(port_);
  EXPECT_EQ(Get("/notes.txt").status, 200);
  EXPECT_EQ(Get("/RPC2").status, 403);  // refused whatever the switch
}

// Here the root and the exclusion are the same folder, so each file passes the root check and is
// then refused by the exclusion.
TEST_F(UiFileServerTest, TheDataFolderIsNeverServedEvenAsTheResourceFolder) {
  // The default paths make the resource folder the data folder.
  StartServer(data_, {data_.string()});
  host_ = "127.0.0.1:" + std::to_string(port_);
  // Gives the walker time to finish, so the request is made against a published map and not just
  // the disk look-up.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const HttpAnswer answer = Get("/settings.txt");
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(answer.body.find("SECRET"), std::string::npos);
}

// Covers a double extension, a wrong case, a name without a dot and an extension that is not in
// the table; the last three give null.
TEST(UiMimeTypeTest, ExtensionsAreMatchedExactly) {
  EXPECT_STREQ(LookupMimeType("/a/b.js"), "application/javascript");
  EXPECT_STREQ(LookupMimeType("x.tar.gz"), "application/gzip");
  EXPECT_STREQ(LookupMimeType("font.ttf"), "application/x-font-ttf");
  EXPECT_EQ(LookupMimeType("logo.PNG"), nullptr);
  EXPECT_EQ(LookupMimeType("README"), nullptr);
  EXPECT_EQ(LookupMimeType("settings.db"), nullptr);
}

}  // namespace
}  // namespace kelvaron
