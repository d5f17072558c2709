#ifndef RTC_SIGSLOT_H_
#define RTC_SIGSLOT_H_

// Signals and slots: a signal calls the member functions connected to it,
// synchronously, in connection order, on the emitting thread. A receiver
// derives from has_slots<>; destroying either side disconnects the pair.
//
//   class Listener : public sigslot::has_slots<> {
//    public:
//     void OnPacket(int size);
//   };
//   sigslot::signal<int> SignalPacket;
//   SignalPacket.connect(&listener, &Listener::OnPacket);
//   SignalPacket(1500);
//
// Emission survives slots that disconnect themselves or other receivers, or
// destroy other receivers: the emission's cursor is moved past a connection
// before that connection is erased. Slots connected during an emission are
// first called by the next one. A slot must not destroy the signal that is
// calling it.
//
// Thread policies say what guards a signal's connections and a receiver's
// list of signals:
//   single_threaded        nothing; signal and receivers live on one thread.
//   multi_threaded_local   a recursive lock per signal and per receiver
//                          (the default).
//   multi_threaded_global  one recursive lock shared by the whole process.
// Under the locking policies the signal's lock is held for the whole
// emission, so once disconnect() (or the receiver's disconnect_all()) has
// returned, no slot of that receiver runs any more. A receiver that may be
// called from another thread must therefore call disconnect_all() at the top
// of its own destructor: has_slots' destructor runs only after the derived
// members are gone. Slots on foreign threads should only take their own
// lock and post. Locks are taken signal first, receiver second; a connected
// signal and receiver must not be destroyed at the same time on two threads
// unless they use the process-wide lock.

#include <cstring>
#include <iterator>
#include <list>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace sigslot {

class single_threaded {
 public:
  void lock() {}
  void unlock() {}
};

class multi_threaded_global {
 public:
  void lock();
  void unlock();
};

class multi_threaded_local {
 public:
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

using default_mt_policy = multi_threaded_local;

class has_slots_interface;

// What a receiver asks of a signal it is connected to.
class signal_interface {
 public:
  // |receiver| is going away: forget its connections without calling back.
  virtual void slot_disconnect(has_slots_interface* receiver) = 0;

 protected:
  virtual ~signal_interface() = default;
};

// What a signal asks of a receiver. Called with the signal's lock held.
class has_slots_interface {
 public:
  virtual void signal_connect(signal_interface* sender) = 0;
  virtual void signal_disconnect(signal_interface* sender) = 0;
  virtual void disconnect_all() = 0;

 protected:
  virtual ~has_slots_interface() = default;
};

template <class mt_policy = default_mt_policy>
class has_slots : public has_slots_interface, public mt_policy {
 public:
  has_slots() = default;
  has_slots(const has_slots&) = delete;
  has_slots& operator=(const has_slots&) = delete;
  ~has_slots() { has_slots::disconnect_all(); }

  void signal_connect(signal_interface* sender) override {
    std::lock_guard<mt_policy> lock(*this);
    for (signal_interface* s : senders_) {
      if (s == sender) return;
    }
    senders_.push_back(sender);
  }

  void signal_disconnect(signal_interface* sender) override {
    std::lock_guard<mt_policy> lock(*this);
    for (auto it = senders_.begin(); it != senders_.end(); ++it) {
      if (*it == sender) {
        senders_.erase(it);
        return;
      }
    }
  }

  void disconnect_all() override {
    std::unique_lock<mt_policy> lock(*this);
    std::vector<signal_interface*> senders;
    senders.swap(senders_);
    // Per-object locks are taken signal first, so let go of ours before
    // calling into the signals. The process-wide lock has no order to keep,
    // and holding it stops a signal from dying before we reach it.
    if constexpr (!std::is_same_v<mt_policy, multi_threaded_global>) lock.unlock();
    for (signal_interface* sender : senders) sender->slot_disconnect(this);
  }

 private:
  std::vector<signal_interface*> senders_;
};

namespace internal {

// One connected slot, with the member function's type erased so that the
// list code below exists once per policy rather than once per signature.
struct connection {
  using erased_call = void (*)();
  // Member function pointers of single and multiple inheritance fit here.
  static constexpr size_t kMethodSize = sizeof(void (has_slots_interface::*)());

  has_slots_interface* receiver;
  erased_call call;
  alignas(void*) unsigned char method[kMethodSize];
};

template <class mt_policy>
class signal_base : public signal_interface, public mt_policy {
 public:
  signal_base(const signal_base&) = delete;
  signal_base& operator=(const signal_base&) = delete;

  bool is_empty() {
    std::lock_guard<mt_policy> lock(*this);
    return connections_.empty();
  }

  // Disconnects every slot of |receiver|.
  void disconnect(has_slots_interface* receiver) {
    std::lock_guard<mt_policy> lock(*this);
    if (remove(receiver)) receiver->signal_disconnect(this);
  }

  void disconnect_all() {
    std::lock_guard<mt_policy> lock(*this);
    while (!connections_.empty()) {
      has_slots_interface* receiver = connections_.front().receiver;
      remove(receiver);
      receiver->signal_disconnect(this);
    }
  }

 protected:
  using iterator = std::list<connection>::iterator;

  // Where an emission stands: |next| is the next connection to call and
  // |last| the last one that existed when the emission began. Emissions
  // nest (a slot may emit the same signal again), so the active ones form a
  // chain through |outer|; every erase moves all of them along.
  class emission {
   public:
    explicit emission(signal_base& signal)
        : signal_(signal),
          next_(signal.connections_.begin()),
          last_(signal.connections_.empty() ? signal.connections_.end()
                                            : std::prev(signal.connections_.end())),
          outer_(signal.cursors_) {
      signal.cursors_ = this;
    }
    ~emission() { signal_.cursors_ = outer_; }
    emission(const emission&) = delete;
    emission& operator=(const emission&) = delete;

    const connection* advance() {
      if (next_ == signal_.connections_.end()) return nullptr;
      iterator current = next_;
      next_ = current == last_ ? signal_.connections_.end() : std::next(current);
      return &*current;
    }

   private:
    friend class signal_base;

    void before_erase(iterator erased) {
      if (next_ == signal_.connections_.end()) return;
      if (erased == next_) {
        next_ = next_ == last_ ? signal_.connections_.end() : std::next(next_);
      } else if (erased == last_) {
        // |next_| lies before |last_|, so the range stays well formed.
        last_ = std::prev(last_);
      }
    }

    signal_base& signal_;
    iterator next_;
    iterator last_;
    emission* const outer_;
  };

  signal_base() = default;
  ~signal_base() { disconnect_all(); }

  void add(has_slots_interface* receiver, connection::erased_call call, const void* method,
           size_t method_size) {
    std::lock_guard<mt_policy> lock(*this);
    connection& c = connections_.emplace_back();
    c.receiver = receiver;
    c.call = call;
    std::memcpy(c.method, method, method_size);
    receiver->signal_connect(this);
  }

 private:
  void slot_disconnect(has_slots_interface* receiver) override {
    std::lock_guard<mt_policy> lock(*this);
    remove(receiver);
  }

  bool remove(has_slots_interface* receiver) {
    bool found = false;
    for (iterator it = connections_.begin(); it != connections_.end();) {
      if (it->receiver != receiver) {
        ++it;
        continue;
      }
      for (emission* e = cursors_; e; e = e->outer_) e->before_erase(it);
      it = connections_.erase(it);
      found = true;
    }
    return found;
  }

  std::list<connection> connections_;
  emission* cursors_ = nullptr;
};

}  // namespace internal

template <class mt_policy, class... Args>
class signal_with_thread_policy : public internal::signal_base<mt_policy> {
 public:
  signal_with_thread_policy() = default;

  // |method| may be declared in a base class of C, and may be const.
  template <class C, class M>
  void connect(C* receiver, void (M::*method)(Args...)) {
    connect_method<C>(receiver, method);
  }
  template <class C, class M>
  void connect(C* receiver, void (M::*method)(Args...) const) {
    connect_method<C>(receiver, method);
  }

  void emit(Args... args) {
    std::lock_guard<mt_policy> lock(*this);
    typename base::emission e(*this);
    while (const internal::connection* c = e.advance()) {
      // The call reads everything it needs from |c| before the slot runs,
      // so the slot may disconnect itself.
      reinterpret_cast<typed_call>(c->call)(c->receiver, c->method, args...);
    }
  }

  void operator()(Args... args) { emit(args...); }

 private:
  using base = internal::signal_base<mt_policy>;
  using typed_call = void (*)(has_slots_interface*, const void*, Args...);

  template <class C, class Method>
  void connect_method(C* receiver, Method method) {
    static_assert(std::is_base_of_v<has_slots_interface, C>, "receivers derive from sigslot::has_slots");
    static_assert(sizeof(Method) <= internal::connection::kMethodSize);
    this->add(receiver, reinterpret_cast<internal::connection::erased_call>(&call<C, Method>), &method,
              sizeof(method));
  }

  template <class C, class Method>
  static void call(has_slots_interface* receiver, const void* stored, Args... args) {
    Method method;
    std::memcpy(&method, stored, sizeof(method));
    (static_cast<C*>(receiver)->*method)(std::forward<Args>(args)...);
  }
};

template <class... Args>
using signal = signal_with_thread_policy<default_mt_policy, Args...>;

template <class mt_policy = default_mt_policy>
using signal0 = signal_with_thread_policy<mt_policy>;
template <class A1, class mt_policy = default_mt_policy>
using signal1 = signal_with_thread_policy<mt_policy, A1>;
template <class A1, class A2, class mt_policy = default_mt_policy>
using signal2 = signal_with_thread_policy<mt_policy, A1, A2>;
template <class A1, class A2, class A3, class mt_policy = default_mt_policy>
using signal3 = signal_with_thread_policy<mt_policy, A1, A2, A3>;
template <class A1, class A2, class A3, class A4, class mt_policy = default_mt_policy>
using signal4 = signal_with_thread_policy<mt_policy, A1, A2, A3, A4>;
template <class A1, class A2, class A3, class A4, class A5, class mt_policy = default_mt_policy>
using signal5 = signal_with_thread_policy<mt_policy, A1, A2, A3, A4, A5>;
template <class A1, class A2, class A3, class A4, class A5, class A6, class mt_policy = default_mt_policy>
using signal6 = signal_with_thread_policy<mt_policy, A1, A2, A3, A4, A5, A6>;

}  // namespace sigslot

#endif  // RTC_SIGSLOT_H_
