/*
 * Sends one "send_log_report" call over a websocket and turns the reply into a bool. The message
 * carries the archive's path, not its contents. The listener fulfils a promise on which the
 * calling thread waits, and the connection is closed before the result is returned.
 */
#include "tools/support/logreport.h"

#include <filesystem>
#include <future>
#include <memory>

#include "sdk/websocketimpl.h"

namespace kelvaron {

bool sendLogReport(const std::string& host, uint16_t port, const std::string& email, const std::string& message,
                   const std::string& archive, int timeoutMs) {
  std::error_code error;
  if (email.empty() || archive.empty() || !std::filesystem::is_regular_file(archive, error)) return false;
  // Shared with the listener, which holds its own copy, so the promise lives as long as either
  // needs it.
  auto answer = std::make_shared<std::promise<bool>>();
  std::future<bool> taken = answer->get_future();
  {
    kelvaronsdk::WebsocketImpl connection(host, port);
    kelvaronsdk::EventDescription call;
    call.timeoutMs = timeoutMs;
    call.hardDeadline = true;
    call.deadlineMs = kelvaronsdk::nowMs() + timeoutMs;
    kelvaronsdk::WebsocketImpl::addEvent(call, "report_log_result");
    Json::Value payload(Json::objectValue);
    payload["email"] = email;
    payload["message"] = message;
    payload["filename"] = archive;
    call.addMessage("send_log_report", payload);
    connection.addListener(call, [answer](const std::string& name, const std::string&, const Json::Value& report) {
      // The payload's "type" 0 is success; the local "sdk_error" a time-out.
      const Json::Value& body = report.isArray() && report.size() > 1 ? report[1] : Json::Value();
      const bool ok = name == "report_log_result" && body.isObject() && body["type"].isInt() &&
                      body["type"].asInt() == 0;
      // A promise takes one value; a second event would throw here, and the first answer stands.
      try {
        answer->set_value(ok);
      } catch (const std::future_error&) {
      }
      return true;
    });
    // The extra second, 61000 ms for the default 60000, lets the local time-out event arrive
    // first.
    if (taken.wait_for(std::chrono::milliseconds(timeoutMs + 1000)) != std::future_status::ready) return false;
  }
  return taken.get();
}

}  // namespace kelvaron
