#include "base/syscommandexec.h"

#include <map>
#include <memory>

#include "base/stringmessagedata.h"
#include "platform/process.h"
#include "rtc/critical_section.h"
#include "rtc/logging.h"
#include "rtc/thread.h"

namespace {

constexpr char kSysCmdThreadName[] = "sys-cmd";
constexpr char kAltThreadName[] = "SysCommandAltThread";

// Executes the commands queued on the command threads.
class SysCommandHandler : public rtc::MessageHandler {
 public:
  void OnMessage(rtc::Message* msg) override;
};

// The process-wide state: one lock for the threads and the long-command
// counts. The handler is declared first so it outlives the threads when the
// process ends.
struct State {
  rtc::RecursiveCriticalSection lock;
  SysCommandHandler handler;
  std::map<rtc::Thread*, int> long_counts;
  std::unique_ptr<rtc::Thread> sys_cmd;
  std::unique_ptr<rtc::Thread> alt;
};

State& GetState() {
  static State state;
  return state;
}

void StartThreadInSlot(std::unique_ptr<rtc::Thread>* slot, const char* name) {
  // Null socket server: these threads only wait and wake.
  std::unique_ptr<rtc::Thread> thread = rtc::Thread::Create();
  if (name[0]) thread->SetName(name);
  slot->reset();  // a thread that quit by itself; joins it
  *slot = std::move(thread);
  (*slot)->Start();
}

}  // namespace

void SysCommandHandler::OnMessage(rtc::Message* msg) {
  if (msg->message_id != SysCommandExec::kExecuteCommand && msg->message_id != SysCommandExec::kExecuteCommandAlt) {
    RTC_LOG(LS_ERROR) << "SysCommandHandler received unknown message id " << msg->message_id;
    return;
  }
  std::unique_ptr<SysCommandExec::CommandData> data(static_cast<SysCommandExec::CommandData*>(msg->pdata));
  msg->pdata = nullptr;

  RTC_LOG(LS_INFO) << "Executing system command: " << SysCommandExec::ToLogText(data->command);
  std::string output = SysCommandExec::ExecuteCommand(
      data->command, nullptr,
      data->is_long ? SysCommandExec::kLongCommandTimeLimitMs : SysCommandExec::kCommandTimeLimitMs);
  RTC_LOG(LS_INFO) << "Command output: ";
  RTC_LOG(LS_INFO) << output;

  State& state = GetState();
  if (data->reply_handler) {
    rtc::CritScope cs(&state.lock);
    rtc::Thread* reply_thread = data->reply_thread ? data->reply_thread : state.sys_cmd.get();
    if (reply_thread) {
      reply_thread->Post(RTC_FROM_HERE, data->reply_handler, data->reply_id, new kelvaron::StringMessageData(output));
    }
  }
  if (data->is_long) {
    rtc::CritScope cs(&state.lock);
    rtc::Thread* current = rtc::Thread::Current();
    if (--state.long_counts[current] <= 0) {
      state.long_counts.erase(current);
      RTC_LOG(LS_INFO) << "Quitting SysCommand thread";
      current->Quit();
    }
  }
}

void SysCommandExec::StartThread() {
  State& state = GetState();
  rtc::CritScope cs(&state.lock);
  StartThreadInSlot(&state.sys_cmd, kSysCmdThreadName);
}

void SysCommandExec::RunCommand(Command command, uint32_t message_id, rtc::MessageHandler* reply_handler,
                                uint32_t reply_id, rtc::Thread* reply_thread) {
  State& state = GetState();
  rtc::CritScope cs(&state.lock);
  if (!state.sys_cmd) {
    RTC_LOG(LS_ERROR) << "SysCommandExec::RunCommand thread not created, not runnning command";
    return;
  }
  auto* data = new CommandData;
  data->command = std::move(command);
  data->reply_handler = reply_handler;
  data->reply_id = reply_id;
  data->reply_thread = reply_thread;
  state.sys_cmd->Post(rtc::Location("RunCommand", __FILE__, __LINE__), &state.handler, message_id, data);
}

void SysCommandExec::RunLongCommand(Command command, uint32_t message_id, rtc::MessageHandler* reply_handler,
                                    uint32_t reply_id, rtc::Thread* reply_thread) {
  State& state = GetState();
  rtc::CritScope cs(&state.lock);
  auto it = state.long_counts.find(state.alt.get());
  if (it == state.long_counts.end() || it->second == 0) {
    if (it != state.long_counts.end()) state.long_counts.erase(it);
    StartThreadInSlot(&state.alt, kAltThreadName);
  }
  if (!state.alt) {
    RTC_LOG(LS_ERROR) << "SysCommandExec::RunLongCommand thread not created, not running command";
    return;
  }
  ++state.long_counts[state.alt.get()];
  auto* data = new CommandData;
  data->command = std::move(command);
  data->reply_handler = reply_handler;
  data->reply_id = reply_id;
  data->reply_thread = reply_thread;
  data->is_long = true;
  state.alt->Post(rtc::Location("RunLongCommand", __FILE__, __LINE__), &state.handler, message_id, data);
}

std::string SysCommandExec::RunCommandNow(const Command& command, int* exit_code, int time_limit_ms) {
  RTC_LOG(LS_INFO) << "Executing system command: " << ToLogText(command);
  std::string output = ExecuteCommand(command, exit_code, time_limit_ms);
  RTC_LOG(LS_INFO) << "Command output: ";
  RTC_LOG(LS_INFO) << output;
  return output;
}

std::string SysCommandExec::ExecuteCommand(const Command& command, int* exit_code, int time_limit_ms) {
  platform::ProcessResult result = platform::RunProcess(command, std::string(), time_limit_ms);
  if (result.timed_out) {
    RTC_LOG(LS_WARNING) << "System command ran out of its " << time_limit_ms << "ms and was killed: "
                        << ToLogText(command);
  }
  if (exit_code) *exit_code = result.timed_out ? -1 : result.exit_code;
  return result.output;
}

void SysCommandExec::ClearPending(uint32_t message_id) {
  State& state = GetState();
  if (message_id != 0) {
    RTC_LOG(LS_INFO) << "Clearing pending sys commands for message id: " << message_id;
  } else {
    RTC_LOG(LS_INFO) << "Clearing all pending sys commands";
  }
  rtc::CritScope cs(&state.lock);
  const uint32_t id = message_id != 0 ? message_id : rtc::MQID_ANY;
  if (state.sys_cmd) state.sys_cmd->Clear(&state.handler, id);
  if (state.alt) state.alt->Clear(&state.handler, id);
}

void SysCommandExec::StopThreads() {
  State& state = GetState();
  std::unique_ptr<rtc::Thread> sys_cmd, alt;
  {
    rtc::CritScope cs(&state.lock);
    sys_cmd = std::move(state.sys_cmd);
    alt = std::move(state.alt);
    state.long_counts.clear();
  }
  // Joined without the lock: a long command finishing on the thread takes
  // it to count itself out.
  if (sys_cmd) sys_cmd->Stop();
  if (alt) alt->Stop();
}

std::string SysCommandExec::ToLogText(const Command& command) {
  std::string text;
  for (const std::string& arg : command) {
    if (!text.empty()) text += ' ';
    bool plain = !arg.empty() && arg.find_first_of(" \t\n\"'\\") == std::string::npos;
    if (plain) {
      text += arg;
      continue;
    }
    text += '"';
    for (char c : arg) {
      if (c == '"' || c == '\\') text += '\\';
      text += c;
    }
    text += '"';
  }
  return text;
}
