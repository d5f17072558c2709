#ifndef PLATFORM_FAKE_KERNELDEVICE_H_
#define PLATFORM_FAKE_KERNELDEVICE_H_

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/kerneldevice.h"

namespace platform {

// A driver device for tests: each control code has a canned answer (success
// and the bytes written to the output buffer); unknown codes fail. Records
// every request.
class FakeKernelDevice : public KernelDevice {
 public:
  struct Answer {
    bool success = true;
    std::vector<uint8_t> output;
  };
  struct Request {
    uint32_t code;
    std::vector<uint8_t> input;
    size_t out_size;
  };

  explicit FakeKernelDevice(std::shared_ptr<std::vector<Request>> log) : log_(std::move(log)) {}

  void SetAnswer(uint32_t code, Answer answer) { answers_[code] = std::move(answer); }

  bool Control(uint32_t code, const void* in, size_t in_size, void* out, size_t out_size,
               size_t* returned) override {
    const auto* in_bytes = static_cast<const uint8_t*>(in);
    log_->push_back({code, std::vector<uint8_t>(in_bytes, in_bytes + in_size), out_size});
    *returned = 0;
    auto it = answers_.find(code);
    if (it == answers_.end()) return false;
    const size_t n = std::min(out_size, it->second.output.size());
    if (n) std::memcpy(out, it->second.output.data(), n);
    *returned = n;
    return it->second.success;
  }

 private:
  std::shared_ptr<std::vector<Request>> log_;
  std::map<uint32_t, Answer> answers_;
};

// Opens the FakeKernelDevices added to it, once each (a device of a name that
// was never added, or was opened before, is absent).
class FakeKernelDeviceOpener : public KernelDeviceOpener {
 public:
  void Add(const std::string& name, std::unique_ptr<FakeKernelDevice> device) {
    devices_[name] = std::move(device);
  }

  std::unique_ptr<KernelDevice> Open(const std::string& name) override {
    opened_.push_back(name);
    auto it = devices_.find(name);
    if (it == devices_.end()) return nullptr;
    std::unique_ptr<KernelDevice> device = std::move(it->second);
    devices_.erase(it);
    return device;
  }

  const std::vector<std::string>& opened() const { return opened_; }

 private:
  std::map<std::string, std::unique_ptr<FakeKernelDevice>> devices_;
  std::vector<std::string> opened_;
};

}  // namespace platform

#endif  // PLATFORM_FAKE_KERNELDEVICE_H_
