#include "base/dnsresponsereader.h"

#include <cstdio>

namespace kelvaron {

namespace {

constexpr size_t kHeaderSize = 12;
constexpr uint16_t kMaxQuestions = 4;
constexpr uint16_t kMaxAnswers = 20;
// Pointer levels a name may chain through beyond its own.
constexpr int kMaxNameDepth = 15;
// Dotted text one level of a name may collect.
constexpr size_t kMaxNameText = 126;
// The smallest answer record worth looking at: a one-byte name and the ten
// bytes of type, class, time to live and data length, plus two.
constexpr size_t kMinAnswerBytes = 13;
// Type, class, time to live and data length after an answer's name.
constexpr size_t kAnswerFixedBytes = 10;
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAaaa = 28;
constexpr uint8_t kPointerBits = 0xC0;
constexpr uint8_t kResponseBit = 0x80;

uint16_t ReadBE16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

bool IsPointer(uint8_t b) {
  return (b & kPointerBits) == kPointerBits;
}

// ReadName's walk; also gives the encoded length of the name at `offset`
// (its labels and a final pointer or zero byte).
std::optional<std::string> ReadNameAt(const uint8_t* message, size_t length, size_t offset,
                                      int depth, size_t* encoded_length) {
  if (offset == 0 || offset >= length || depth > kMaxNameDepth) return std::nullopt;
  std::string text;
  size_t i = offset;
  while (i < length) {
    const uint8_t b = message[i];
    if (IsPointer(b)) {
      if (i + 1 >= length) return std::nullopt;
      const size_t target = static_cast<size_t>((b & ~kPointerBits) << 8) | message[i + 1];
      // Only backward pointers: together with the depth bound no name loops.
      if (target >= i) return std::nullopt;
      std::optional<std::string> rest = ReadNameAt(message, length, target, depth + 1, nullptr);
      if (!rest) return std::nullopt;
      if (encoded_length) *encoded_length = i + 2 - offset;
      if (text.empty()) return rest;
      return text + "." + *rest;
    }
    if (b >= 128) return std::nullopt;
    if (b == 0) {
      if (encoded_length) *encoded_length = i + 1 - offset;
      return text;
    }
    if (b > length - i - 1) return std::nullopt;
    if (text.size() + b > kMaxNameText) return std::nullopt;
    if (!text.empty()) text += '.';
    text.append(reinterpret_cast<const char*>(message + i + 1), b);
    i += 1 + b;
  }
  return std::nullopt;
}

}  // namespace

int skip_name(const uint8_t* name, size_t available) {
  size_t i = 0;
  while (i < available) {
    const uint8_t label = name[i];
    if (label >= 192) {
      std::puts("skip_name not linear!");
      return -1;
    }
    if (label >= 128) return -1;
    if (label == 0) return static_cast<int>(i + 1);
    if (label >= available - i) return -1;
    i += 1 + label;
  }
  return -1;
}

std::optional<std::string> DnsResponseReader::ReadName(const uint8_t* message, size_t length,
                                                       size_t offset, int depth) {
  return ReadNameAt(message, length, offset, depth, nullptr);
}

int DnsResponseReader::Read(const uint8_t* message, size_t length) const {
  if (length < kHeaderSize) return -1;
  const uint8_t opcode = (message[2] >> 3) & 0x0F;
  const uint16_t questions = ReadBE16(message + 4);
  const uint16_t answers = ReadBE16(message + 6);
  if (opcode != 0 || questions > kMaxQuestions || answers > kMaxAnswers) return -1;

  size_t pos = kHeaderSize;
  for (uint16_t q = 0; q < questions; ++q) {
    const int name_length = skip_name(message + pos, length - pos);
    if (name_length < 0) return -1;
    const size_t type_pos = pos + static_cast<size_t>(name_length);
    if (length - type_pos < 4) return -1;
    // skip_name has checked every label: join them.
    std::string name;
    for (size_t i = pos; message[i] != 0; i += 1 + message[i]) {
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<const char*>(message + i + 1), message[i]);
    }
    if (listener_) listener_->OnQuestion(ReadBE16(message + type_pos), name);
    pos = type_pos + 4;
  }

  // Answer records only ever come from a resolver: a message that is not a
  // response (a local application's query carrying answer records) must not
  // bind addresses to names in the DNS cache.
  if (!(message[2] & kResponseBit)) return 0;

  std::string host;
  for (uint16_t a = 0; a < answers; ++a) {
    if (length - pos < kMinAnswerBytes) break;
    const size_t record = pos;
    std::optional<std::string> owner;
    size_t fixed;
    if (IsPointer(message[record])) {
      const size_t target =
          static_cast<size_t>((message[record] & ~kPointerBits) << 8) | message[record + 1];
      if (target >= record) break;
      owner = ReadNameAt(message, length, target, 0, nullptr);
      fixed = record + 2;
    } else {
      size_t encoded = 0;
      owner = ReadNameAt(message, length, record, 0, &encoded);
      fixed = record + encoded;
    }
    if (!owner || owner->empty()) break;
    if (length - fixed < kAnswerFixedBytes) break;
    const uint16_t type = ReadBE16(message + fixed);
    const size_t data = fixed + kAnswerFixedBytes;
    const uint16_t data_length = ReadBE16(message + fixed + 8);
    if (data_length > length - data) break;
    if (a == 0) host = *owner;
    if (listener_) {
      if (type == kTypeA && data_length >= 4) {
        listener_->OnAddressV4(message + data, host);
      } else if (type == kTypeAaaa && data_length >= 16) {
        listener_->OnAddressV6(message + data, host);
      }
    }
    pos = data + data_length;
  }
  return 0;
}

}  // namespace kelvaron
