#ifndef BASE_PACKETKIND_H_
#define BASE_PACKETKIND_H_

namespace kelvaron {

// What the flow manager decides for the first packet of a batch read from
// the adapter, and the packet optimiser applies to the batch.
struct PacketKind {
  static constexpr int kDoNotCompress = 0;
  static constexpr int kCompress = 1;
  // Compress, but start the flow over with full headers first (it idled).
  static constexpr int kCompressAfterRestart = 2;

  bool aggregate = false;
  int compress = kDoNotCompress;
};

}  // namespace kelvaron

#endif  // BASE_PACKETKIND_H_
