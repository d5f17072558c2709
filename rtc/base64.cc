#include "rtc/base64.h"

#include <array>

namespace rtc {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';
constexpr uint8_t kNotInAlphabet = 0xFF;

constexpr std::array<uint8_t, 256> MakeDecodeTable() {
  std::array<uint8_t, 256> table{};
  for (auto& v : table) v = kNotInAlphabet;
  for (uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr std::array<uint8_t, 256> kDecodeTable = MakeDecodeTable();

uint8_t ValueOf(char c) { return kDecodeTable[static_cast<unsigned char>(c)]; }

bool IsWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Decodes into any byte container with push_back.
template <typename Out>
bool DecodeInto(const char* data, size_t len, int flags, Out* out, size_t* data_used) {
  int parse = flags & Base64::DO_PARSE_MASK;
  int pad = flags & Base64::DO_PAD_MASK;
  int term = flags & Base64::DO_TERM_MASK;
  if (!parse) parse = Base64::DO_PARSE_STRICT;
  if (!pad) pad = Base64::DO_PAD_YES;
  if (!term) term = Base64::DO_TERM_BUFFER;

  // Characters that are neither alphabet nor "=" and that the parse mode
  // steps over.
  auto skippable = [parse](char c) {
    return c != kPad && ValueOf(c) == kNotInAlphabet && (parse == Base64::DO_PARSE_ANY || (parse == Base64::DO_PARSE_WHITE && IsWhiteSpace(c)));
  };
  auto skip = [&](size_t pos) {
    while (pos < len && skippable(data[pos])) ++pos;
    return pos;
  };

  out->clear();
  out->reserve(len / 4 * 3 + 2);
  uint32_t bits = 0;  // up to four 6-bit values of the current group
  int count = 0;      // values in the current group
  size_t pos = 0;
  for (pos = skip(pos); pos < len && ValueOf(data[pos]) != kNotInAlphabet; pos = skip(pos + 1)) {
    bits = (bits << 6) | ValueOf(data[pos]);
    if (++count == 4) {
      out->push_back(static_cast<uint8_t>(bits >> 16));
      out->push_back(static_cast<uint8_t>(bits >> 8));
      out->push_back(static_cast<uint8_t>(bits));
      bits = 0;
      count = 0;
    }
  }

  // |pos| is at the end, at "=" or at a character that ends the text.
  bool ok = true;
  if (count == 1) {
    ok = false;  // six bits make no byte
  } else if (count > 1) {
    // Two characters carry one byte, three carry two; the rest are pad bits.
    bits <<= 6 * (4 - count);
    out->push_back(static_cast<uint8_t>(bits >> 16));
    if (count == 3) out->push_back(static_cast<uint8_t>(bits >> 8));

    const int pads_needed = 4 - count;
    if (pos < len && data[pos] == kPad) {
      int pads = 0;
      size_t after = pos;
      while (pads < pads_needed && after < len && data[after] == kPad) {
        ++pads;
        after = skip(after + 1);
      }
      if (pad == Base64::DO_PAD_NO || pads != pads_needed) {
        ok = false;
      } else {
        pos = after;
      }
    } else if (pad == Base64::DO_PAD_YES) {
      ok = false;
    }
  } else if (pos < len && data[pos] == kPad) {
    ok = false;  // padding after a complete group
  }

  if (ok && term == Base64::DO_TERM_BUFFER && pos != len) ok = false;
  if (data_used) *data_used = pos;
  return ok;
}

}  // namespace

bool Base64::IsBase64Char(char c) { return ValueOf(c) != kNotInAlphabet; }

std::string Base64::Encode(std::string_view data) {
  std::string result;
  EncodeFromArray(data.data(), data.size(), &result);
  return result;
}

void Base64::EncodeFromArray(const void* data, size_t len, std::string* result) {
  const auto* in = static_cast<const uint8_t*>(data);
  result->clear();
  result->reserve((len + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= len; i += 3) {
    const uint32_t bits = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    result->push_back(kAlphabet[(bits >> 18) & 0x3F]);
    result->push_back(kAlphabet[(bits >> 12) & 0x3F]);
    result->push_back(kAlphabet[(bits >> 6) & 0x3F]);
    result->push_back(kAlphabet[bits & 0x3F]);
  }
  if (i < len) {
    const bool two = i + 1 < len;
    const uint32_t bits = (uint32_t{in[i]} << 16) | (two ? uint32_t{in[i + 1]} << 8 : 0);
    result->push_back(kAlphabet[(bits >> 18) & 0x3F]);
    result->push_back(kAlphabet[(bits >> 12) & 0x3F]);
    result->push_back(two ? kAlphabet[(bits >> 6) & 0x3F] : kPad);
    result->push_back(kPad);
  }
}

bool Base64::DecodeFromArray(const char* data, size_t len, DecodeFlags flags, std::string* result,
                             size_t* data_used) {
  return DecodeInto(data, len, flags, result, data_used);
}

bool Base64::DecodeFromArray(const char* data, size_t len, DecodeFlags flags, std::vector<uint8_t>* result,
                             size_t* data_used) {
  return DecodeInto(data, len, flags, result, data_used);
}

}  // namespace rtc
