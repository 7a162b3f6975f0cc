#include "core/base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace sumbra {
namespace {
template <size_t N>
std::array<uint8_t, N> Digest(const EVP_MD* md, std::span<const uint8_t> data) {
  std::array<uint8_t, N> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
  return out;
}
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
}  // namespace

std::array<uint8_t, 20> Sha1(std::span<const uint8_t> d) { return Digest<20>(EVP_sha1(), d); }
std::array<uint8_t, 32> Sha256(std::span<const uint8_t> d) { return Digest<32>(EVP_sha256(), d); }
std::array<uint8_t, 20> Sha1(std::string_view d) { return Sha1(Bytes(d)); }
std::array<uint8_t, 32> Sha256(std::string_view d) { return Sha256(Bytes(d)); }

Result<std::vector<uint8_t>> RandomBytes(size_t n) {
  std::vector<uint8_t> out(n);
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    return Error::Plain("crypto/rand: lecture impossible");
  }
  return out;
}

bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace sumbra
