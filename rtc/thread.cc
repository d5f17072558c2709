#include "rtc/thread.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <functional>
#include <system_error>

#include "rtc/event.h"
#include "rtc/logging.h"
#include "rtc/null_socket_server.h"
#include "rtc/physical_socket_server.h"
#include "rtc/thread_name.h"
#include "rtc/thread_start.h"
#include "rtc/time_utils.h"

namespace rtc {
namespace {

thread_local Thread* t_current = nullptr;

// Messages a busy loop runs between two looks at its sockets.
constexpr int kMessagesPerIoPoll = 64;

// Time limits of the loop are real time: a frozen test clock must not keep
// ProcessMessages(cms) from returning.
int64_t RealMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The threads that have not yet become idle for ProcessAllMessageQueues.
// Shared with the markers' tokens, which can outlive the wait: a thread whose
// loop ended keeps a marker it never ran until it is stopped or restarted.
class Latch {
 public:
  void Add(Thread* thread) {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.push_back(thread);
  }
  void Done(Thread* thread) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find(pending_.begin(), pending_.end(), thread);
    if (it != pending_.end()) pending_.erase(it);
    if (pending_.empty()) cv_.notify_all();
  }
  // Waits until every thread went idle or |loop_ended| says that it will run
  // nothing more: a thread that quits itself (its loop runs nothing that
  // falls due after the quit) would otherwise be waited for forever.
  void Wait(const std::function<bool(Thread*)>& loop_ended) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!cv_.wait_for(lock, std::chrono::milliseconds(10), [this] { return pending_.empty(); })) {
      std::vector<Thread*> pending = pending_;
      lock.unlock();
      std::vector<Thread*> ended;
      for (Thread* thread : pending)
        if (loop_ended(thread)) ended.push_back(thread);
      lock.lock();
      for (Thread* thread : ended) pending_.erase(std::remove(pending_.begin(), pending_.end(), thread), pending_.end());
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Thread*> pending_;
};

}  // namespace

// ---------------------------------------------------------------------------
// ThreadManager

ThreadManager* ThreadManager::Instance() {
  // Never destroyed: threads may outlive static destruction.
  static ThreadManager* const instance = new ThreadManager();
  return instance;
}

Thread* ThreadManager::CurrentThread() { return t_current; }

void ThreadManager::SetCurrentThread(Thread* thread) { t_current = thread; }

Thread* ThreadManager::WrapCurrentThread() {
  if (t_current) return t_current;
  auto* thread = new Thread(std::make_unique<PhysicalSocketServer>());
  thread->wrapped_ = true;
  t_current = thread;
  return thread;
}

void ThreadManager::UnwrapCurrentThread() {
  Thread* thread = t_current;
  if (!thread || !thread->wrapped_) return;
  t_current = nullptr;
  delete thread;
}

void ThreadManager::Add(Thread* thread) {
  std::lock_guard<std::mutex> lock(mutex_);
  threads_.push_back(thread);
}

void ThreadManager::Remove(Thread* thread) {
  std::lock_guard<std::mutex> lock(mutex_);
  threads_.erase(std::remove(threads_.begin(), threads_.end(), thread), threads_.end());
}

// Posts a task to |thread| that runs after everything due now and re-posts
// itself while the thread still has work ready. |token| releases the latch
// when the last copy goes, whether the task ran or was dropped.
void ThreadManager::PostIdleMarker(Thread* thread, std::shared_ptr<void> token, bool after_due) {
  auto marker = [thread, token] {
    if (thread->HasReadyWorkForTesting()) PostIdleMarker(thread, token, false);
  };
  // A zero delay queues it behind every delayed task already due.
  if (after_due) {
    thread->PostDelayedTask(std::move(marker), 0, RTC_FROM_HERE);
  } else {
    thread->PostTask(std::move(marker), RTC_FROM_HERE);
  }
}

void ThreadManager::ProcessAllMessageQueuesForTesting() {
  auto latch = std::make_shared<Latch>();
  Thread* current = t_current;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Thread* thread : threads_) {
      if (thread == current || thread->runs_blocking_loop_.load(std::memory_order_acquire)) continue;
      if (!thread->running_.load(std::memory_order_acquire)) {
        // Nobody runs this loop now; a wrapped thread looks again when it does.
        thread->ss_->WakeUp();
        continue;
      }
      latch->Add(thread);
      PostIdleMarker(thread, std::shared_ptr<void>(nullptr, [latch, thread](void*) { latch->Done(thread); }), true);
    }
  }
  // Inside a message the caller's own queue waits: running it here would
  // nest other messages inside that one.
  const bool run_current = current && current->dispatch_depth_ == 0;
  if (run_current) current->ProcessMessages(0);
  latch->Wait([this](Thread* thread) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Gone, or its loop is over: either way its marker will never run.
    return std::find(threads_.begin(), threads_.end(), thread) == threads_.end() ||
           !thread->running_.load(std::memory_order_acquire);
  });
  // The other threads may have posted to this one meanwhile.
  if (run_current) current->ProcessMessages(0);
}

// ---------------------------------------------------------------------------
// Thread

Thread::QueueMutex::QueueMutex() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
  pthread_mutex_init(&mutex_, &attr);
  pthread_mutexattr_destroy(&attr);
}

Thread::QueueMutex::~QueueMutex() { pthread_mutex_destroy(&mutex_); }

bool Thread::QueuedTask::Matches(MessageHandler* handler, uint32_t id) const {
  return phandler && (!handler || phandler == handler) && (id == MQID_ANY || message_id == id);
}

Thread::Thread(std::unique_ptr<SocketServer> ss) : ss_(std::move(ss)) {
  ss_->SetMessageQueue(this);
  ThreadManager::Instance()->Add(this);
}

Thread::~Thread() {
  ThreadManager::Instance()->Remove(this);
  Stop();
  ClearAll();
  if (t_current == this) t_current = nullptr;
  ss_->SetMessageQueue(nullptr);
}

std::unique_ptr<Thread> Thread::Create() { return std::make_unique<Thread>(std::make_unique<NullSocketServer>()); }

std::unique_ptr<Thread> Thread::CreateWithSocketServer() {
  return std::make_unique<Thread>(std::make_unique<PhysicalSocketServer>());
}

Thread* Thread::Current() { return t_current; }

bool Thread::IsCurrent() const { return t_current == this; }

bool Thread::SetName(const std::string& name) {
  if (running_.load(std::memory_order_acquire)) return false;
  name_ = name;
  if (IsCurrent()) SetCurrentThreadName(name_);
  return true;
}

void Thread::Restart() {
  std::lock_guard<QueueMutex> lock(incoming_mutex_);
  quitting_.store(false, std::memory_order_release);
}

bool Thread::Start() {
  if (wrapped_ || running_.load(std::memory_order_acquire)) return false;
  if (thread_.joinable()) {
    // The loop ended by itself (a Quit) and nobody stopped the thread yet.
    thread_.join();
    ClearAll();
  }
  {
    std::lock_guard<QueueMutex> lock(incoming_mutex_);
    quitting_.store(false, std::memory_order_release);
  }
  running_.store(true, std::memory_order_release);
  try {
    thread_ = std::thread(&Thread::ThreadMain, this);
  } catch (const std::system_error&) {
    running_.store(false, std::memory_order_release);
    return false;
  }
  return true;
}

void Thread::ThreadMain() {
  PrepareCurrentThread();
  t_current = this;
  if (!name_.empty()) SetCurrentThreadName(name_);
  Run();
  t_current = nullptr;
  running_.store(false, std::memory_order_release);
}

void Thread::Run() { ProcessMessages(kForever); }

void Thread::Stop() {
  Quit();
  // A wrapped thread's loop belongs to its OS thread, and no thread can
  // join itself: both only quit.
  if (wrapped_ || IsCurrent()) return;
  Join();
  ClearAll();
}

void Thread::Join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Thread::Quit() {
  {
    // Under the posters' lock, so every post is either queued before the
    // quit (and still runs) or refused.
    std::lock_guard<QueueMutex> lock(incoming_mutex_);
    quitting_.store(true, std::memory_order_release);
  }
  ss_->WakeUp();
}

bool Thread::ProcessMessages(int cms) {
  const int64_t deadline_ms = cms > 0 ? RealMillis() + cms : 0;
  while (true) {
    QueuedTask task;
    if (!Get(&task, cms, deadline_ms)) return !IsQuitting();
    Dispatch(task);
    // With a limit of 0 everything ready runs; otherwise the limit wins.
    if (cms > 0 && RealMillis() >= deadline_ms) return !IsQuitting();
  }
}

bool Thread::Get(QueuedTask* task, int cms, int64_t deadline_ms) {
  // A loop kept busy by posts still serves its sockets now and then.
  if (++since_io_poll_ >= kMessagesPerIoPoll) {
    since_io_poll_ = 0;
    ss_->Wait(0, true);
  }
  bool waited = false;
  while (true) {
    int wait_ms;
    {
      std::lock_guard<std::mutex> ready_lock(ready_mutex_);
      if (PopReadyLocked(task)) return true;

      std::lock_guard<QueueMutex> lock(incoming_mutex_);
      sleeping_ = false;
      const bool quitting = quitting_.load(std::memory_order_relaxed);
      // A quitting thread runs what was queued before the quit, and nothing
      // that only falls due afterwards.
      const int64_t now_us = quitting || delayed_.empty() ? 0 : TimeMicros();
      if (now_us) MoveDueDelayedLocked(now_us);
      if (!incoming_.empty()) {
        ready_.swap(incoming_);
        return PopReadyLocked(task);
      }
      if (quitting) return false;

      if (cms == kForever) {
        wait_ms = kForever;
      } else {
        const int64_t left_ms = cms == 0 ? 0 : deadline_ms - RealMillis();
        if (waited && left_ms <= 0) return false;
        wait_ms = static_cast<int>(std::max<int64_t>(left_ms, 0));
      }
      if (now_us && wait_ms != 0) {
        const int64_t until_due_ms = std::min<int64_t>((delayed_[0]->run_at_us - now_us + 999) / 1000, INT_MAX);
        if (wait_ms == kForever || until_due_ms < wait_ms) wait_ms = static_cast<int>(until_due_ms);
      }
      sleeping_ = wait_ms != 0;
    }
    ss_->Wait(wait_ms, true);
    since_io_poll_ = 0;
    waited = true;
  }
}

bool Thread::PopReadyLocked(QueuedTask* task) {
  if (ready_head_ >= ready_.size()) {
    // Clear may have taken the batch's last tasks: the next batch, swapped
    // in after this, must start from its front.
    ready_.clear();
    ready_head_ = 0;
    return false;
  }
  *task = std::move(ready_[ready_head_++]);
  if (ready_head_ == ready_.size()) {
    ready_.clear();
    ready_head_ = 0;
  }
  return true;
}

// Due tasks join the immediate ones, behind everything posted so far.
void Thread::MoveDueDelayedLocked(int64_t now_us) {
  while (!delayed_.empty() && delayed_[0]->run_at_us <= now_us) {
    incoming_.push_back(std::move(RemoveDelayedLocked(delayed_[0].get())->task));
  }
}

// |task| itself, with what a closure captured, is destroyed by the caller
// after the statistics are done: a blocking call returns only then.
void Thread::Dispatch(QueuedTask& task) {
  const int threshold = slow_task_threshold_ms_;
  const bool recording = threshold != kSlowTaskThresholdOff;
  const int64_t start_ms = TimeMillis();
  std::string name;
  if (recording) {
    name = task.posted_from.ToString();
    std::lock_guard<std::mutex> lock(stats_mutex_);
    in_task_ = true;
    current_task_name_ = name;
    current_task_start_ms_ = start_ms;
  }

  ++dispatch_depth_;
  if (task.phandler) {
    if (task.flag && !task.flag->alive()) {
      task.pdata.reset();  // The handler is gone.
    } else {
      Message msg{task.posted_from, task.phandler, task.message_id, task.pdata.release()};
      msg.phandler->OnMessage(&msg);
      delete msg.pdata;
    }
  } else if (task.closure) {
    task.closure();
  }
  --dispatch_depth_;

  if (recording) {
    std::lock_guard<std::mutex> lock(stats_mutex_);
    in_task_ = false;
  }
  const int64_t end_ms = TimeMillis();
  const int64_t duration_ms = end_ms - start_ms;
  task_count_.fetch_add(1, std::memory_order_relaxed);
  total_task_ms_.fetch_add(duration_ms, std::memory_order_relaxed);
  if (duration_ms >= threshold) {
    RTC_LOG(LS_WARNING) << "Message " << name << " to " << name_ << " took " << duration_ms << "ms";
    RecordSlowTask(duration_ms, name, end_ms);
  }
}

void Thread::RecordSlowTask(int64_t duration_ms, const std::string& name, int64_t end_ms) {
  std::lock_guard<std::mutex> lock(stats_mutex_);
  if (slow_tasks_.size() < kMaxSlowTasks) {
    slow_tasks_.push_back({duration_ms, name, end_ms});
    return;
  }
  auto shortest = std::min_element(slow_tasks_.begin(), slow_tasks_.end(),
                                   [](const SlowTask& a, const SlowTask& b) { return a.duration_ms < b.duration_ms; });
  if (shortest->duration_ms < duration_ms) *shortest = {duration_ms, name, end_ms};
}

void Thread::Enqueue(QueuedTask task, int64_t run_at_us) {
  // Allocated before taking the lock; dropped with |task| when refused.
  std::unique_ptr<DelayedTask> node;
  if (run_at_us >= 0) node.reset(new DelayedTask{run_at_us, 0, std::move(task)});
  bool wake;
  {
    std::lock_guard<QueueMutex> lock(incoming_mutex_);
    // Refused: the task and its data die when this function returns, outside
    // the lock, since their destructors may post again.
    if (quitting_.load(std::memory_order_relaxed)) return;
    if (node) {
      node->seq = delayed_seq_++;
      PushDelayedLocked(std::move(node));
    } else {
      incoming_.push_back(std::move(task));
    }
    wake = sleeping_;
    sleeping_ = false;
  }
  if (wake) ss_->WakeUp();
}

void Thread::Post(const Location& posted_from, MessageHandler* phandler, uint32_t id, MessageData* pdata) {
  QueuedTask task{posted_from, phandler, id, std::unique_ptr<MessageData>(pdata), nullptr, nullptr};
  if (!phandler) RTC_LOG(LS_ERROR) << "Message " << id << " from " << posted_from.ToString() << " has no handler";
  if (!phandler || IsQuitting()) return;
  task.flag = phandler->GetSafetyFlag(this);
  Enqueue(std::move(task), -1);
}

void Thread::PostDelayed(const Location& posted_from, int delay_ms, MessageHandler* phandler, uint32_t id,
                         MessageData* pdata) {
  QueuedTask task{posted_from, phandler, id, std::unique_ptr<MessageData>(pdata), nullptr, nullptr};
  if (!phandler) RTC_LOG(LS_ERROR) << "Message " << id << " from " << posted_from.ToString() << " has no handler";
  if (!phandler || IsQuitting()) return;
  task.flag = phandler->GetSafetyFlag(this);
  Enqueue(std::move(task), TimeMicros() + int64_t{std::max(delay_ms, 0)} * kNumMicrosecsPerMillisec);
}

void Thread::PostTask(std::function<void()> closure, const Location& posted_from) {
  if (!closure) return;
  Enqueue(QueuedTask{posted_from, nullptr, 0, nullptr, nullptr, std::move(closure)}, -1);
}

void Thread::PostDelayedTask(std::function<void()> closure, int delay_ms, const Location& posted_from) {
  if (!closure) return;
  Enqueue(QueuedTask{posted_from, nullptr, 0, nullptr, nullptr, std::move(closure)},
          TimeMicros() + int64_t{std::max(delay_ms, 0)} * kNumMicrosecsPerMillisec);
}

void Thread::ExtractMatching(std::vector<QueuedTask>& queue, size_t first, MessageHandler* phandler, uint32_t id,
                             std::vector<QueuedTask>& removed) {
  size_t kept = first;
  for (size_t i = first; i < queue.size(); ++i) {
    if (queue[i].Matches(phandler, id)) {
      removed.push_back(std::move(queue[i]));
    } else {
      if (kept != i) queue[kept] = std::move(queue[i]);
      ++kept;
    }
  }
  queue.erase(queue.begin() + static_cast<ptrdiff_t>(kept), queue.end());
}

void Thread::Clear(MessageHandler* phandler, uint32_t id) {
  std::vector<QueuedTask> removed;
  {
    std::lock_guard<std::mutex> ready_lock(ready_mutex_);
    std::lock_guard<QueueMutex> lock(incoming_mutex_);
    ExtractMatching(ready_, ready_head_, phandler, id, removed);
    ExtractMatching(incoming_, 0, phandler, id, removed);

    std::vector<DelayedTask*> matches;
    if (phandler) {
      auto it = delayed_of_handler_.find(phandler);
      for (DelayedTask* d = it == delayed_of_handler_.end() ? nullptr : it->second; d; d = d->next_of_handler) {
        if (d->task.Matches(phandler, id)) matches.push_back(d);
      }
    } else {
      for (const auto& d : delayed_) {
        if (d->task.Matches(phandler, id)) matches.push_back(d.get());
      }
    }
    for (DelayedTask* d : matches) removed.push_back(std::move(RemoveDelayedLocked(d)->task));
  }
  // |removed| deletes the data here, outside the locks.
}

bool Thread::HasPendingMessage(MessageHandler* phandler, uint32_t id) {
  // A message of a destroyed handler does not count: another handler may
  // since live at the same address.
  auto pending = [&](const QueuedTask& t) { return t.Matches(phandler, id) && (!t.flag || t.flag->alive()); };
  std::lock_guard<std::mutex> ready_lock(ready_mutex_);
  std::lock_guard<QueueMutex> lock(incoming_mutex_);
  if (std::any_of(ready_.begin() + static_cast<ptrdiff_t>(ready_head_), ready_.end(), pending) ||
      std::any_of(incoming_.begin(), incoming_.end(), pending)) {
    return true;
  }
  if (phandler) {
    auto it = delayed_of_handler_.find(phandler);
    for (DelayedTask* d = it == delayed_of_handler_.end() ? nullptr : it->second; d; d = d->next_of_handler) {
      if (pending(d->task)) return true;
    }
    return false;
  }
  return std::any_of(delayed_.begin(), delayed_.end(), [&](const auto& d) { return pending(d->task); });
}

bool Thread::HasReadyWorkForTesting() {
  std::lock_guard<std::mutex> ready_lock(ready_mutex_);
  std::lock_guard<QueueMutex> lock(incoming_mutex_);
  return ready_head_ < ready_.size() || !incoming_.empty() ||
         (!delayed_.empty() && delayed_[0]->run_at_us <= TimeMicros());
}

void Thread::ClearAll() {
  std::vector<QueuedTask> ready;
  std::vector<QueuedTask> incoming;
  std::vector<std::unique_ptr<DelayedTask>> delayed;
  {
    std::lock_guard<std::mutex> ready_lock(ready_mutex_);
    std::lock_guard<QueueMutex> lock(incoming_mutex_);
    ready.swap(ready_);
    ready_head_ = 0;
    incoming.swap(incoming_);
    delayed.swap(delayed_);
    delayed_of_handler_.clear();
  }
}

// ---------------------------------------------------------------------------
// The delayed heap

void Thread::PlaceLocked(std::unique_ptr<DelayedTask> node, size_t index) {
  node->heap_index = index;
  delayed_[index] = std::move(node);
}

void Thread::SiftUpLocked(size_t index) {
  std::unique_ptr<DelayedTask> node = std::move(delayed_[index]);
  while (index > 0) {
    const size_t parent = (index - 1) / 2;
    if (!node->RunsBefore(*delayed_[parent])) break;
    PlaceLocked(std::move(delayed_[parent]), index);
    index = parent;
  }
  PlaceLocked(std::move(node), index);
}

void Thread::SiftDownLocked(size_t index) {
  const size_t n = delayed_.size();
  std::unique_ptr<DelayedTask> node = std::move(delayed_[index]);
  while (true) {
    size_t child = 2 * index + 1;
    if (child >= n) break;
    if (child + 1 < n && delayed_[child + 1]->RunsBefore(*delayed_[child])) ++child;
    if (!delayed_[child]->RunsBefore(*node)) break;
    PlaceLocked(std::move(delayed_[child]), index);
    index = child;
  }
  PlaceLocked(std::move(node), index);
}

void Thread::PushDelayedLocked(std::unique_ptr<DelayedTask> node) {
  if (MessageHandler* handler = node->task.phandler) {
    DelayedTask*& head = delayed_of_handler_[handler];
    node->next_of_handler = head;
    if (head) head->prev_of_handler = node.get();
    head = node.get();
  }
  delayed_.push_back(nullptr);
  PlaceLocked(std::move(node), delayed_.size() - 1);
  SiftUpLocked(delayed_.size() - 1);
}

std::unique_ptr<Thread::DelayedTask> Thread::RemoveDelayedLocked(DelayedTask* node) {
  if (MessageHandler* handler = node->task.phandler) {
    if (node->prev_of_handler) {
      node->prev_of_handler->next_of_handler = node->next_of_handler;
    } else if (node->next_of_handler) {
      delayed_of_handler_[handler] = node->next_of_handler;
    } else {
      delayed_of_handler_.erase(handler);
    }
    if (node->next_of_handler) node->next_of_handler->prev_of_handler = node->prev_of_handler;
  }
  const size_t index = node->heap_index;
  std::unique_ptr<DelayedTask> removed = std::move(delayed_[index]);
  if (index + 1 != delayed_.size()) {
    PlaceLocked(std::move(delayed_.back()), index);
    delayed_.pop_back();
    // The node moved into |index| may belong higher or lower; when it goes
    // up, its old parent takes |index| and the sift down leaves it there.
    SiftUpLocked(index);
    SiftDownLocked(index);
  } else {
    delayed_.pop_back();
  }
  return removed;
}

void Thread::BlockingCallImpl(const std::function<void()>& fn, const Location& posted_from) {
  if (IsCurrent()) {
    fn();
    return;
  }
  if (!wrapped_ && !running_.load(std::memory_order_acquire) && !IsQuitting()) {
    // Nothing would ever run the call: fail it instead of hanging.
    RTC_LOG(LS_ERROR) << "Blocking call from " << posted_from.ToString() << " to a thread that is not running";
    return;
  }
  Event done;
  // Fires when the last copy of the task goes: after it ran, or when the
  // thread dropped it (quitting, stopped), so the caller never hangs on a
  // task that will not run.
  std::shared_ptr<Event> completion(&done, [](Event* e) { e->Set(); });
  PostTask([&fn, completion] { fn(); }, posted_from);
  completion.reset();
  done.Wait(Event::kForever);
}

void Thread::SetSlowTaskThresholdMs(int threshold_ms) {
  if (IsCurrent()) {
    slow_task_threshold_ms_ = threshold_ms;
  } else {
    PostTask([this, threshold_ms] { slow_task_threshold_ms_ = threshold_ms; }, RTC_FROM_HERE);
  }
}

bool Thread::GetCurrentTask(std::string* name, int64_t* start_ms) {
  std::lock_guard<std::mutex> lock(stats_mutex_);
  if (!in_task_) return false;
  if (name) *name = current_task_name_;
  if (start_ms) *start_ms = current_task_start_ms_;
  return true;
}

std::vector<Thread::SlowTask> Thread::GetSlowTasks(bool clear) {
  std::vector<SlowTask> tasks;
  {
    std::lock_guard<std::mutex> lock(stats_mutex_);
    tasks = slow_tasks_;
    if (clear) slow_tasks_.clear();
  }
  std::stable_sort(tasks.begin(), tasks.end(),
                   [](const SlowTask& a, const SlowTask& b) { return a.duration_ms > b.duration_ms; });
  return tasks;
}

// ---------------------------------------------------------------------------
// AutoThread

AutoThread::AutoThread() : thread_(ThreadManager::Instance()->CurrentThread()) {
  if (!thread_) {
    thread_ = ThreadManager::Instance()->WrapCurrentThread();
    wrapped_ = true;
  }
}

AutoThread::~AutoThread() {
  if (wrapped_) ThreadManager::Instance()->UnwrapCurrentThread();
}

}  // namespace rtc
