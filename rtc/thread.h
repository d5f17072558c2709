#ifndef RTC_THREAD_H_
#define RTC_THREAD_H_

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <thread>
#include <type_traits>
#include <version>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rtc/location.h"
#include "rtc/message_handler.h"
#include "rtc/pending_task_safety_flag.h"
#include "rtc/socket_server.h"

namespace rtc {

class Thread;

// The location of the caller, for closures posted without RTC_FROM_HERE.
#if defined(__cpp_lib_source_location)
inline Location CallerLocation(std::source_location here = std::source_location::current()) {
  return Location(here.function_name(), here.file_name(), static_cast<int>(here.line()));
}
#else
// Compilers whose library lacks std::source_location (clang 14 with
// libstdc++ 12, the fuzzing build) have the builtins it is made of.
inline Location CallerLocation(const char* function = __builtin_FUNCTION(), const char* file = __builtin_FILE(),
                               int line = __builtin_LINE()) {
  return Location(function, file, line);
}
#endif

// Knows which Thread object belongs to the calling OS thread and keeps the
// list of all Thread objects (for the test clock). Thread-safe.
class ThreadManager {
 public:
  static ThreadManager* Instance();

  Thread* CurrentThread();
  void SetCurrentThread(Thread* thread);

  // Makes the calling OS thread a Thread (serving sockets) unless it already
  // is one; returns it.
  Thread* WrapCurrentThread();
  // Undoes WrapCurrentThread, destroying the Thread object it made.
  void UnwrapCurrentThread();

  // Runs every message that is due on every thread whose loop is running, and
  // whatever those messages post for immediate delivery, and returns once all
  // are idle. The calling thread's own queue is run here unless it is inside
  // a message. Used by the test clock after it moves time.
  void ProcessAllMessageQueuesForTesting();

 private:
  friend class Thread;
  ThreadManager() = default;
  void Add(Thread* thread);
  void Remove(Thread* thread);
  static void PostIdleMarker(Thread* thread, std::shared_ptr<void> token, bool after_due);

  std::mutex mutex_;
  std::vector<Thread*> threads_;
};

// A thread with a message queue: messages (handler, id, data) and closures
// posted from any thread run on it in posting order; delayed ones run when
// due, those due at the same time in posting order.
//
// Owned by the thread that creates it; Post*, Clear, HasPendingMessage,
// Quit, IsQuitting, BlockingCall, SetSlowTaskThresholdMs and the statistics
// readers may be called from any thread.
class Thread {
 public:
  // A slow-task threshold that switches the recording off (the default).
  static constexpr int kSlowTaskThresholdOff = 2147483647;
  static constexpr size_t kMaxSlowTasks = 3;

  struct SlowTask {
    int64_t duration_ms;
    std::string name;
    int64_t end_time_ms;
  };

  explicit Thread(std::unique_ptr<SocketServer> ss);
  virtual ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // A thread whose loop only waits for messages.
  static std::unique_ptr<Thread> Create();
  // A thread whose loop also serves sockets and event objects.
  static std::unique_ptr<Thread> CreateWithSocketServer();
  // The Thread of the calling OS thread, or nullptr.
  static Thread* Current();

  // Set before Start; false while the thread runs. Also names the OS thread
  // when called on the current (wrapped) thread.
  bool SetName(const std::string& name);
  const std::string& name() const { return name_; }

  // Runs Run() on a new OS thread; false when it is already running. A
  // stopped thread may be started again.
  bool Start();
  // Quit, let the loop finish the messages queued before the quit, join;
  // delayed messages are dropped with their data. Called on the thread
  // itself it only quits.
  void Stop();
  // Makes the loop end once the messages already queued have run; from then
  // on posts are refused and their data destroyed.
  void Quit();
  bool IsQuitting() const { return quitting_.load(std::memory_order_acquire); }
  // Takes posts again after a Quit, for a loop run a second time on the
  // same thread (a wrapped thread's next run).
  void Restart();
  bool IsCurrent() const;

  // For a thread whose one task is a blocking loop of a library (a server's
  // service call): its queue never goes idle, so the fake clock's settling
  // does not wait for it.
  void SetRunsBlockingLoop() { runs_blocking_loop_.store(true, std::memory_order_release); }

  // The loop: runs messages for up to |cms| ms (kForever: until quit).
  // Returns false once the thread is quitting.
  bool ProcessMessages(int cms);
  // The body of a started thread. A class that overrides it calls Stop in
  // its own destructor, before its members go.
  virtual void Run();

  SocketServer* socketserver() { return ss_.get(); }

  // The thread deletes |pdata| after OnMessage, or at once when the message
  // is dropped (thread quitting, handler destroyed, Clear).
  void Post(const Location& posted_from, MessageHandler* phandler, uint32_t id = 0, MessageData* pdata = nullptr);
  // Delivered no earlier than |delay_ms| from now.
  void PostDelayed(const Location& posted_from, int delay_ms, MessageHandler* phandler, uint32_t id = 0,
                   MessageData* pdata = nullptr);
  void PostTask(std::function<void()> task, const Location& posted_from = CallerLocation());
  void PostDelayedTask(std::function<void()> task, int delay_ms, const Location& posted_from = CallerLocation());

  // Removes queued messages, immediate and delayed, of |phandler| (nullptr:
  // any handler) with |id| (MQID_ANY: any id), deleting each one's data.
  // Closures are not messages and stay.
  void Clear(MessageHandler* phandler, uint32_t id = MQID_ANY);
  // Whether such a message waits, immediate or delayed.
  bool HasPendingMessage(MessageHandler* phandler, uint32_t id = MQID_ANY);

  // Runs |fn| on this thread and returns its result; inline when called on
  // this thread. When the thread drops the call (it is quitting, or was
  // never started), returns a value-initialised result.
  template <class F, class R = std::invoke_result_t<F&>>
  R BlockingCall(F&& fn, const Location& posted_from = CallerLocation()) {
    if constexpr (std::is_void_v<R>) {
      BlockingCallImpl([&fn] { fn(); }, posted_from);
    } else {
      R result{};
      BlockingCallImpl([&fn, &result] { result = fn(); }, posted_from);
      return result;
    }
  }

  // Task statistics. Set from another thread, the threshold is posted and
  // takes effect on the thread.
  void SetSlowTaskThresholdMs(int threshold_ms);
  int64_t TaskCount() const { return task_count_.load(std::memory_order_relaxed); }
  int64_t TotalTaskMillis() const { return total_task_ms_.load(std::memory_order_relaxed); }
  // Whether a task runs now; if so its name and start time (monotonic ms).
  bool GetCurrentTask(std::string* name, int64_t* start_ms);
  // The slowest tasks since the list was last emptied, longest first.
  std::vector<SlowTask> GetSlowTasks(bool clear);

 private:
  friend class ThreadManager;

  // The posters' lock. It is held for a few dozen instructions at a time, so
  // a contended locker spins briefly before it sleeps instead of paying a
  // system call on every collision.
  class QueueMutex {
   public:
    QueueMutex();
    ~QueueMutex();
    QueueMutex(const QueueMutex&) = delete;
    QueueMutex& operator=(const QueueMutex&) = delete;
    void lock() { pthread_mutex_lock(&mutex_); }
    void unlock() { pthread_mutex_unlock(&mutex_); }

   private:
    pthread_mutex_t mutex_;
  };

  // One queued message or closure. Owns the data until it is delivered.
  struct QueuedTask {
    Location posted_from;
    MessageHandler* phandler = nullptr;  // nullptr for a closure
    uint32_t message_id = 0;
    std::unique_ptr<MessageData> pdata;
    std::shared_ptr<webrtc::PendingTaskSafetyFlag> flag;
    std::function<void()> closure;

    bool Matches(MessageHandler* handler, uint32_t id) const;
  };
  // A delayed task lives in a min-heap on (run_at_us, seq) that keeps each
  // node's position, and in a list of its handler's delayed messages, so the
  // common "clear the pending timer, post it again" costs O(log n) however
  // many timers wait.
  struct DelayedTask {
    int64_t run_at_us;
    uint64_t seq;  // orders equal due times by posting
    QueuedTask task;
    size_t heap_index = 0;
    DelayedTask* prev_of_handler = nullptr;
    DelayedTask* next_of_handler = nullptr;

    bool RunsBefore(const DelayedTask& other) const {
      return run_at_us != other.run_at_us ? run_at_us < other.run_at_us : seq < other.seq;
    }
  };

  void Enqueue(QueuedTask task, int64_t run_at_us);
  bool Get(QueuedTask* task, int cms, int64_t deadline_ms);
  void Dispatch(QueuedTask& task);
  void RecordSlowTask(int64_t duration_ms, const std::string& name, int64_t end_ms);
  void BlockingCallImpl(const std::function<void()>& fn, const Location& posted_from);
  void ThreadMain();
  void Join();
  // Drops everything still queued, deleting the data.
  void ClearAll();
  // The rest run with the queue locks held. ExtractMatching moves the tasks
  // of |queue| from |first| on that match into |removed|.
  static void ExtractMatching(std::vector<QueuedTask>& queue, size_t first, MessageHandler* phandler, uint32_t id,
                              std::vector<QueuedTask>& removed);
  bool PopReadyLocked(QueuedTask* task);
  void MoveDueDelayedLocked(int64_t now_us);
  void PushDelayedLocked(std::unique_ptr<DelayedTask> node);
  std::unique_ptr<DelayedTask> RemoveDelayedLocked(DelayedTask* node);
  void SiftUpLocked(size_t index);
  void SiftDownLocked(size_t index);
  void PlaceLocked(std::unique_ptr<DelayedTask> node, size_t index);
  bool HasReadyWorkForTesting();

  const std::unique_ptr<SocketServer> ss_;
  std::string name_;
  std::thread thread_;
  bool wrapped_ = false;  // made by ThreadManager::WrapCurrentThread
  // Started and its loop not yet ended.
  std::atomic<bool> running_{false};
  std::atomic<bool> runs_blocking_loop_{false};
  std::atomic<bool> quitting_{false};
  int dispatch_depth_ = 0;  // this thread only

  // The queues, in two parts so that posters and the loop seldom meet on a
  // lock. Posters append to |incoming_| (and the delayed heap) under
  // |incoming_mutex_|; the loop runs |ready_| from |ready_head_| on under
  // |ready_mutex_| and, when it is empty, swaps in |incoming_| (the vectors
  // keep their capacity, so steady posting allocates nothing). Whoever needs
  // both takes |ready_mutex_| first. Tasks in |ready_| were all posted before
  // those in |incoming_|.
  std::mutex ready_mutex_;
  std::vector<QueuedTask> ready_;
  size_t ready_head_ = 0;
  QueueMutex incoming_mutex_;
  std::vector<QueuedTask> incoming_;
  std::vector<std::unique_ptr<DelayedTask>> delayed_;
  std::unordered_map<MessageHandler*, DelayedTask*> delayed_of_handler_;
  uint64_t delayed_seq_ = 0;
  // The loop is (about to be) blocked in the socket server: a post must
  // wake it. Spares a system call per post to a busy thread.
  bool sleeping_ = false;
  // Messages run since the loop last looked at I/O (this thread only).
  int since_io_poll_ = 0;

  // Task statistics.
  int slow_task_threshold_ms_ = kSlowTaskThresholdOff;  // this thread only
  std::mutex stats_mutex_;
  bool in_task_ = false;
  std::string current_task_name_;
  int64_t current_task_start_ms_ = 0;
  std::vector<SlowTask> slow_tasks_;
  std::atomic<int64_t> task_count_{0};
  std::atomic<int64_t> total_task_ms_{0};
};

// Wraps the calling OS thread for the lifetime of the object unless it is
// already a Thread; for tests and program entries.
class AutoThread {
 public:
  AutoThread();
  ~AutoThread();
  AutoThread(const AutoThread&) = delete;
  AutoThread& operator=(const AutoThread&) = delete;

  Thread* thread() const { return thread_; }

 private:
  Thread* thread_;
  bool wrapped_ = false;
};

}  // namespace rtc

#endif  // RTC_THREAD_H_
