#include "core/base/encoding.h"

#include <openssl/evp.h>

namespace sumbra {

std::string HexEncode(std::span<const uint8_t> b) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.resize(b.size() * 2);
  for (size_t i = 0; i < b.size(); ++i) {
    out[2 * i] = kHex[b[i] >> 4];
    out[2 * i + 1] = kHex[b[i] & 15];
  }
  return out;
}

Result<std::vector<uint8_t>> HexDecode(std::string_view s) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (s.size() % 2 != 0) return Error::Plain("encoding/hex: odd length hex string");
  std::vector<uint8_t> out(s.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = val(s[2 * i]), lo = val(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return Error::Plain("encoding/hex: invalid byte");
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string Base64Encode(std::span<const uint8_t> b, B64 kind) {
  std::string out;
  out.resize(4 * ((b.size() + 2) / 3) + 1);
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(),
                          static_cast<int>(b.size()));
  out.resize(static_cast<size_t>(n));
  if (kind != B64::kStd) {
    while (!out.empty() && out.back() == '=') out.pop_back();
  }
  if (kind == B64::kRawURL) {
    for (char& c : out) {
      if (c == '+') c = '-';
      if (c == '/') c = '_';
    }
  }
  return out;
}

Result<std::vector<uint8_t>> Base64Decode(std::string_view s, B64 kind) {
  std::string in(s);
  auto bad = [] { return Error::Plain("illegal base64 data"); };
  if (kind == B64::kRawURL) {
    for (char& c : in) {
      if (c == '+' || c == '/') return bad();
      if (c == '-') c = '+';
      if (c == '_') c = '/';
    }
  }
  if (kind == B64::kStd) {
    if (in.size() % 4 != 0) return bad();
  } else {
    if (in.find('=') != std::string::npos || in.size() % 4 == 1) return bad();
    while (in.size() % 4 != 0) in += '=';
  }
  size_t pad = 0;
  while (pad < in.size() && in[in.size() - 1 - pad] == '=') ++pad;
  if (pad > 2) return bad();
  for (size_t i = 0; i + pad < in.size(); ++i) {
    char c = in[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
          c == '/')) {
      return bad();
    }
  }
  std::vector<uint8_t> out(in.size() / 4 * 3 + 1);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) return bad();
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace sumbra
