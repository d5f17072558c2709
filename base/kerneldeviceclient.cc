#include "base/kerneldeviceclient.h"

namespace kelvaron {

namespace {

// The device path buffer holds 1000 characters: "\\.\", the name and a NUL.
constexpr size_t kMaxDeviceNameLength = 995;

}  // namespace

KernelDeviceClient::KernelDeviceClient(const std::string& name,
                                       platform::KernelDeviceOpener& opener) {
  if (name.size() <= kMaxDeviceNameLength) device_ = opener.Open(name);
}

bool KernelDeviceClient::QueryEnabled(uint32_t* enabled) {
  if (!device_) return false;
  return device_->Control(kQueryEnabledCode, nullptr, 0, enabled, sizeof(*enabled),
                          &bytes_returned_);
}

int32_t KernelDeviceClient::QueryVersion() {
  if (!device_) return kNoVersion;
  int32_t version = kNoVersion;
  device_->Control(kQueryVersionCode, &version, sizeof(version), &version, sizeof(version),
                   &bytes_returned_);
  return version;
}

}  // namespace kelvaron
