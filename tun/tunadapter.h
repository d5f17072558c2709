#ifndef TUN_TUNADAPTER_H_
#define TUN_TUNADAPTER_H_

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "platform/tundevice.h"

namespace kelvaron {

// The service's own layer-3 adapter: a TUN device that exists while this
// object holds it open, and a session that lets the reader and writer use it.
//
// Threads: opened, started, ended and closed on the main thread; the reader
// ("tun-rx") and writer ("tun-tx") use device() while a session runs. Close
// comes only after both have stopped.
class TunAdapter {
 public:
  using OpenFunction = std::function<std::unique_ptr<platform::TunDevice>(platform::TunKind, const std::string&, int*)>;

  explicit TunAdapter(OpenFunction open);
  ~TunAdapter();
  TunAdapter(const TunAdapter&) = delete;
  TunAdapter& operator=(const TunAdapter&) = delete;

  // Opens the adapter |name|, creating it when absent; true when open.
  bool OpenOrCreate(const std::string& name);
  // True when a session runs afterwards (an existing one is kept).
  bool StartSession();
  // Ends the session; the adapter stays open. Wakes a waiting reader.
  void EndSession();
  void Close();

  bool IsOpen() const { return device_ != nullptr; }
  bool IsSessionRunning() const { return session_.load(std::memory_order_acquire); }
  platform::TunDevice* device() const { return device_.get(); }
  // 0 when not open.
  int GetIndex() const { return device_ ? device_->index() : 0; }

 private:
  OpenFunction open_;
  std::unique_ptr<platform::TunDevice> device_;
  std::atomic<bool> session_{false};
};

}  // namespace kelvaron

#endif  // TUN_TUNADAPTER_H_
