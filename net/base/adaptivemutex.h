#ifndef NET_BASE_ADAPTIVEMUTEX_H_
#define NET_BASE_ADAPTIVEMUTEX_H_

#include <pthread.h>

namespace kelvaron {

// A non-recursive mutex that spins for a short while before it sleeps.
// Locks handed back and forth between two busy threads for well under a
// microsecond at a time (the read queue between the adapter reader and the
// network thread) cost a sleep and a wake-up per packet with a plain mutex;
// spinning first keeps such hand-overs in user space. Use it through
// std::lock_guard or std::unique_lock.
//
// Threads: any.
class AdaptiveMutex {
 public:
  AdaptiveMutex() {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mutex_, &attributes);
    pthread_mutexattr_destroy(&attributes);
  }
  ~AdaptiveMutex() { pthread_mutex_destroy(&mutex_); }
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;

  void lock() { pthread_mutex_lock(&mutex_); }
  bool try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }
  void unlock() { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_;
};

}  // namespace kelvaron

#endif  // NET_BASE_ADAPTIVEMUTEX_H_
