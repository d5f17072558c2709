#ifndef TESTS_APICLIENT_RAWAPICLIENT_H_
#define TESTS_APICLIENT_RAWAPICLIENT_H_

#include <cstddef>
#include <map>
#include <optional>
#include <string>

namespace kelvaron::testing {

// A websocket client of the local API made by hand, frame by frame, so a
// test can send any Host, Origin or subprotocol (or none), fragment its
// messages, stall, and see the frames the server writes.
//
// Blocking, one thread.
class RawApiClient {
 public:
  struct Handshake {
    std::optional<std::string> host;  // default "127.0.0.1:<port>"
    std::optional<std::string> origin = std::string("easywsclient://");
    std::optional<std::string> protocol = std::string("event-protocol");
    bool omit_host = false;
  };

  struct Message {
    std::string text;
    int frames = 0;           // frames it came in
    bool first_is_text = false;
    bool closed = false;      // a close frame or the end of the stream came instead
  };

  RawApiClient() = default;
  ~RawApiClient();
  RawApiClient(const RawApiClient&) = delete;
  RawApiClient& operator=(const RawApiClient&) = delete;

  // The status of the server's answer to the upgrade (101 when admitted), or
  // -1 when the connection failed or closed without an answer.
  int Connect(int port, const Handshake& handshake, int timeout_ms = 3000);

  // One text message, masked; split into frames of |fragment| bytes when set.
  bool SendText(const std::string& text, size_t fragment = 0);

  // The next complete message, or nothing on time-out.
  std::optional<Message> Read(int timeout_ms);
  // The next message whose name (element 0) is |name|; others are skipped.
  std::optional<Message> ReadReport(const std::string& name, int timeout_ms);
  // True when the server closes the connection within |timeout_ms|.
  bool WaitClosed(int timeout_ms);

  void Close();
  bool connected() const { return fd_ >= 0; }

 private:
  bool ReadExact(char* data, size_t size, int timeout_ms);
  bool SendFrame(int opcode, bool fin, const std::string& payload);

  int fd_ = -1;
  std::string pending_;  // bytes read past the handshake
};

// One plain HTTP/1.1 request on a fresh connection, read to its end.
struct HttpAnswer {
  int status = -1;
  std::map<std::string, std::string> headers;  // names lower-case
  std::string body;
};
HttpAnswer HttpRequest(int port, const std::string& method, const std::string& path,
                       const std::optional<std::string>& host, const std::map<std::string, std::string>& headers = {},
                       const std::string& body = "", int timeout_ms = 3000);

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort();

}  // namespace kelvaron::testing

#endif  // TESTS_APICLIENT_RAWAPICLIENT_H_
