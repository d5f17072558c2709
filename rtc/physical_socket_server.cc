#include "rtc/physical_socket_server.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "rtc/logging.h"

namespace rtc {
namespace {

// Events handled per epoll_wait; more simply wait for the next round.
constexpr int kMaxEpollEvents = 128;

uint32_t EpollMask(uint32_t requested) {
  uint32_t mask = 0;
  if (requested & (DE_READ | DE_ACCEPT)) mask |= EPOLLIN;
  if (requested & (DE_WRITE | DE_CONNECT)) mask |= EPOLLOUT;
  return mask;  // EPOLLERR and EPOLLHUP are always reported.
}

void DrainEventFd(int fd) {
  uint64_t count;
  while (read(fd, &count, sizeof(count)) < 0 && errno == EINTR) {
  }
}

int CheckedFd(int fd, const char* what) {
  // Without these descriptors no thread of the process can wait for work.
  if (fd < 0) {
    std::perror(what);
    std::abort();
  }
  return fd;
}

}  // namespace

PhysicalSocketServer::PhysicalSocketServer()
    : epoll_fd_(CheckedFd(epoll_create1(EPOLL_CLOEXEC), "epoll_create1")),
      wakeup_fd_(CheckedFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), "eventfd")) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeUpKey;
  epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wakeup_fd_, &ev);
}

PhysicalSocketServer::~PhysicalSocketServer() {
  close(wakeup_fd_);
  close(epoll_fd_);
}

bool PhysicalSocketServer::Wait(int cms, bool process_io) {
  if (!process_io) {
    pollfd p{wakeup_fd_, POLLIN, 0};
    int n = poll(&p, 1, cms);
    if (n > 0) DrainWakeUp();
    return n >= 0 || errno == EINTR;
  }

  // What the turn before this wait queued leaves before the loop sleeps.
  RunTurnEndTasks();
  epoll_event events[kMaxEpollEvents];
  int n = epoll_wait(epoll_fd_, events, kMaxEpollEvents, cms);
  if (n < 0) return errno == EINTR;

  std::lock_guard<std::recursive_mutex> lock(dispatch_mutex_);
  for (int i = 0; i < n; ++i) {
    if (events[i].data.u64 == kWakeUpKey) {
      DrainWakeUp();
    } else {
      Dispatch(events[i].data.u64, events[i].events);
    }
  }
  // Answers to this batch of events leave before the posted work runs.
  RunTurnEndTasks();
  return true;
}

void PhysicalSocketServer::RunAtTurnEnd(TurnEndTask* task) {
  std::lock_guard<std::recursive_mutex> lock(dispatch_mutex_);
  if (std::find(turn_end_.begin(), turn_end_.end(), task) == turn_end_.end()) turn_end_.push_back(task);
}

void PhysicalSocketServer::CancelTurnEnd(TurnEndTask* task) {
  std::lock_guard<std::recursive_mutex> lock(dispatch_mutex_);
  turn_end_.erase(std::remove(turn_end_.begin(), turn_end_.end(), task), turn_end_.end());
  std::replace(running_turn_end_.begin(), running_turn_end_.end(), task, static_cast<TurnEndTask*>(nullptr));
}

void PhysicalSocketServer::RunTurnEndTasks() {
  std::lock_guard<std::recursive_mutex> lock(dispatch_mutex_);
  if (turn_end_.empty() || !running_turn_end_.empty()) return;
  // A task may ask again (or cancel another) while the list runs.
  running_turn_end_.swap(turn_end_);
  for (size_t i = 0; i < running_turn_end_.size(); ++i) {
    if (TurnEndTask* task = running_turn_end_[i]) task->OnTurnEnd();
  }
  running_turn_end_.clear();
}

void PhysicalSocketServer::Dispatch(uint64_t key, uint32_t epoll_events) {
  auto it = dispatchers_.find(key);
  if (it == dispatchers_.end()) return;  // Removed earlier in this batch.
  Dispatcher* d = it->second;

  uint32_t requested = d->GetRequestedEvents();
  uint32_t ff = 0;
  int err = 0;
  if (epoll_events & (EPOLLIN | EPOLLPRI)) ff |= requested & (DE_READ | DE_ACCEPT);
  if (epoll_events & EPOLLOUT) ff |= requested & (DE_WRITE | DE_CONNECT);
  if (epoll_events & (EPOLLERR | EPOLLHUP)) {
    ff |= DE_CLOSE;
    socklen_t len = sizeof(err);
    if (getsockopt(d->GetDescriptor(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = 0;
  }
  if (ff) d->OnEvent(ff, err);
}

void PhysicalSocketServer::DrainWakeUp() {
  // Drained before the flag is cleared: a WakeUp in between is not written,
  // and the caller of Wait looks at its queue after this returns anyway.
  DrainEventFd(wakeup_fd_);
  wake_pending_.store(false, std::memory_order_seq_cst);
}

void PhysicalSocketServer::WakeUp() {
  if (wake_pending_.exchange(true, std::memory_order_seq_cst)) return;
  const uint64_t one = 1;
  // EAGAIN only when the counter is near overflow: it is readable then anyway.
  while (write(wakeup_fd_, &one, sizeof(one)) < 0 && errno == EINTR) {
  }
}

bool PhysicalSocketServer::Add(Dispatcher* d) {
  std::lock_guard<std::recursive_mutex> lock(dispatch_mutex_);
  if (keys_.count(d)) {
    Update(d);
    return true;
  }
  const uint64_t key = next_key_++;
  epoll_event ev{};
  ev.events = EpollMask(d->GetRequestedEvents());
  ev.data.u64 = key;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, d->GetDescriptor(), &ev) != 0) {
    RTC_LOG_ERRNO(LS_ERROR) << "Cannot watch descriptor " << d->GetDescriptor();
    return false;
  }
  dispatchers_.emplace(key, d);
  keys_.emplace(d, key);
  return true;
}

void PhysicalSocketServer::Remove(Dispatcher* d) {
  std::lock_guard<std::recursive_mutex> lock(dispatch_mutex_);
  auto it = keys_.find(d);
  if (it == keys_.end()) return;
  // Fails harmlessly when the descriptor was closed first: closing it already
  // took it out of the epoll set.
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, d->GetDescriptor(), nullptr);
  dispatchers_.erase(it->second);
  keys_.erase(it);
}

void PhysicalSocketServer::Update(Dispatcher* d) {
  std::lock_guard<std::recursive_mutex> lock(dispatch_mutex_);
  auto it = keys_.find(d);
  if (it == keys_.end()) return;
  epoll_event ev{};
  ev.events = EpollMask(d->GetRequestedEvents());
  ev.data.u64 = it->second;
  epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, d->GetDescriptor(), &ev);
}

}  // namespace rtc
