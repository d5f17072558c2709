#ifndef BASE_SYSCOMMANDEXEC_H_
#define BASE_SYSCOMMANDEXEC_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rtc/message_handler.h"

namespace rtc {
class Thread;
}

// Runs the system's command-line tools and captures what they print
// (standard output and standard error joined, in the order written), each
// through platform::RunProcess: an argument vector, never a line for a
// shell, looked up only in the system's own folders.
//
// Commands are normally queued to the thread "sys-cmd" so the caller never
// waits; long ones go to "SysCommandAltThread", which exists only while it
// has long commands to run; RunCommandNow runs one on the calling thread.
// Every command has a time limit, after which it and everything it started
// are killed: a hung tool must not hold up the commands queued behind it or
// the thread that waits for it. A command is done when its program ends,
// even when something it started keeps running.
//
// All operations may be called from any thread; the threads and the long
// command counts are guarded by one process-wide lock.
class SysCommandExec {
 public:
  using Command = std::vector<std::string>;

  // Message ids of the command threads; both mean "execute".
  static constexpr uint32_t kExecuteCommand = 1;
  static constexpr uint32_t kExecuteCommandAlt = 2;

  // Time limits: queued commands, long commands, and commands run on the
  // caller's thread, which stays below the main thread's 20 s watchdog abort.
  static constexpr int kCommandTimeLimitMs = 60000;
  static constexpr int kLongCommandTimeLimitMs = 600000;
  static constexpr int kRunNowTimeLimitMs = 15000;

  // What a queued command carries; owned by its message.
  struct CommandData : public rtc::MessageData {
    Command command;
    rtc::MessageHandler* reply_handler = nullptr;
    uint32_t reply_id = 0;
    // Where the reply goes; null: "sys-cmd".
    rtc::Thread* reply_thread = nullptr;
    bool is_long = false;
  };

  // Creates and starts "sys-cmd", replacing (and deleting) an earlier one.
  static void StartThread();

  // Queues |command| on "sys-cmd". With a reply handler, the output follows
  // as a kelvaron::StringMessageData in a message |reply_id| to it.
  static void RunCommand(Command command, uint32_t message_id = kExecuteCommand,
                         rtc::MessageHandler* reply_handler = nullptr, uint32_t reply_id = 0,
                         rtc::Thread* reply_thread = nullptr);
  // Queues |command| on "SysCommandAltThread", starting it when needed.
  static void RunLongCommand(Command command, uint32_t message_id = kExecuteCommand,
                             rtc::MessageHandler* reply_handler = nullptr, uint32_t reply_id = 0,
                             rtc::Thread* reply_thread = nullptr);

  // Runs |command| on the calling thread; returns its output.
  static std::string RunCommandNow(const Command& command, int* exit_code = nullptr,
                                   int time_limit_ms = kRunNowTimeLimitMs);

  // Runs |command| and returns its output. The exit code is -1 when the
  // program could not be started, ended by a signal or ran out of time.
  static std::string ExecuteCommand(const Command& command, int* exit_code = nullptr,
                                    int time_limit_ms = kCommandTimeLimitMs);

  // Drops queued, not yet started commands with |message_id| (0: all) from
  // both threads. A command already running finishes.
  static void ClearPending(uint32_t message_id);

  // Quits and joins "sys-cmd", then "SysCommandAltThread", where they exist.
  static void StopThreads();

  // The command as one line, for the log.
  static std::string ToLogText(const Command& command);
};

#endif  // BASE_SYSCOMMANDEXEC_H_
