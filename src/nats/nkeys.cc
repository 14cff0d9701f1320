// Nkey texts. The decoded secret bytes live in fixed local buffers that are
// cleansed on every path, so no copy of a seed outlives the call.
#include "nats/nkeys.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "platform/random.h"

namespace qv::nats::nkeys {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr uint8_t kSeedMarker = 18 << 3;  // the letter S in the top five bits

int base32Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

// Writes the checksum low byte first, 0x1234 as 34 12, so data needs room for n + 2 bytes.
// checksumMatches reads the same layout.
void appendChecksum(uint8_t* data, size_t n) {
  uint16_t crc = crc16(data, n);
  data[n] = static_cast<uint8_t>(crc & 0xFF);
  data[n + 1] = static_cast<uint8_t>(crc >> 8);
}

bool checksumMatches(const uint8_t* data, size_t n) {
  uint16_t crc = crc16(data, n);
  return data[n] == (crc & 0xFF) && data[n + 1] == (crc >> 8);
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Ed25519 key from a 32-byte seed (RFC 8032); the private key copy inside
// OpenSSL is cleansed by EVP_PKEY_free.
Pkey privateKey(const uint8_t* seed) { return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, 32)); }

}  // namespace

// Each value is a multiple of 8, so its top five bits alone choose the first base32 letter of a
// public key: 0 gives A, 16 gives C, 104 gives N, 112 gives O and 160 gives U.
std::optional<KeyType> keyTypeFromByte(uint8_t value) {
  switch (value) {
    case 0:
      return KeyType::Account;
    case 16:
      return KeyType::Cluster;
    case 104:
      return KeyType::Server;
    case 112:
      return KeyType::Operator;
    case 160:
      return KeyType::User;
    default:
      return std::nullopt;
  }
}

// Rounds up to whole characters without padding: 36 bytes need 58 and 35 bytes need 56.
size_t base32EncodedSize(size_t n) { return (n * 8 + 4) / 5; }

// Bits queue up in `bits`, of which the low `count` are still to be written; older ones simply
// shift out at the top. The last group is filled with zero bits, so the single byte 0xFF becomes
// "74". No terminator is written.
void base32Encode(const uint8_t* in, size_t n, char* out) {
  uint32_t bits = 0;
  int count = 0;
  size_t o = 0;
  for (size_t i = 0; i < n; ++i) {
    bits = (bits << 8) | in[i];
    count += 8;
    while (count >= 5) {
      count -= 5;
      out[o++] = kAlphabet[(bits >> count) & 31];
    }
  }
  if (count > 0) out[o++] = kAlphabet[(bits << (5 - count)) & 31];
}

// Lower case and "=" are rejected. Bits left over at the end are dropped: 58 characters carry 290
// bits, which makes 36 bytes and 2 spare bits. On an error, `out` may already hold decoded bytes,
// so a caller decoding a secret must cleanse it then too.
Result<size_t> base32Decode(std::string_view text, uint8_t* out, size_t cap) {
  uint32_t bits = 0;
  int count = 0;
  size_t o = 0;
  for (char c : text) {
    int v = base32Value(c);
    if (v < 0) return unexpected(Error::InvalidEncoding);
    bits = (bits << 5) | static_cast<uint32_t>(v);
    count += 5;
    if (count >= 8) {
      count -= 8;
      if (o == cap) return unexpected(Error::InvalidEncoding);
      out[o++] = static_cast<uint8_t>(bits >> count);
    }
  }
  return o;
}

// Bitwise CRC-16 with polynomial 0x1021, a start value of 0 and the high bit first. The single
// byte 0x01 starts as 0x0100, reaches 0x8000 after seven shifts, and the eighth leaves 0x1021.
uint16_t crc16(const uint8_t* data, size_t n) {
  uint16_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc ^= static_cast<uint16_t>(data[i]) << 8;
    for (int b = 0; b < 8; ++b) {
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
  }
  return crc;
}

void encodeSeed(KeyType type, const uint8_t seed[32], char out[kSeedTextSize]) {
  uint8_t raw[36];
  auto t = static_cast<uint8_t>(type);
  // The type's eight bits straddle two bytes behind the five-bit marker. For User (160) the bytes
  // are 0x95 and 0x00, so the text starts with "SU".
  raw[0] = static_cast<uint8_t>(0x90 | (t >> 5));
  raw[1] = static_cast<uint8_t>((t << 3) & 0xFF);
  std::memcpy(raw + 2, seed, 32);
  appendChecksum(raw, 34);
  base32Encode(raw, sizeof raw, out);
  OPENSSL_cleanse(raw, sizeof raw);
}

void encodePublicKey(KeyType type, const PublicKeyBytes& key, char out[kPublicKeyTextSize]) {
  uint8_t raw[35];
  raw[0] = static_cast<uint8_t>(type);
  std::memcpy(raw + 1, key.data(), 32);
  appendChecksum(raw, 33);
  base32Encode(raw, sizeof raw, out);
}

Result<PublicKey> decodePublicKey(std::string_view text) {
  if (text.size() != kPublicKeyTextSize) return unexpected(Error::InvalidEncoding);
  uint8_t raw[35];
  auto n = base32Decode(text, raw, sizeof raw);
  if (!n) return unexpected(n.error());
  if (*n != sizeof raw) return unexpected(Error::InvalidEncoding);
  // The checksum comes before the type, so a mistyped key is reported as InvalidChecksum and not
  // as a strange prefix.
  if (!checksumMatches(raw, 33)) return unexpected(Error::InvalidChecksum);
  auto type = keyTypeFromByte(raw[0]);
  if (!type) return unexpected(Error::InvalidPrefix);
  PublicKey pk{*type, {}};
  std::memcpy(pk.key.data(), raw + 1, 32);
  return pk;
}

bool verify(const PublicKeyBytes& key, std::string_view message, const uint8_t* signature, size_t signature_size) {
  if (signature_size != kSignatureSize) return false;
  Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  // No digest is named because Ed25519 does its own hashing, which is also why the message goes in
  // with one call.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Compared with 1 because OpenSSL can return negative values for errors, which would pass as
  // true.
  return EVP_DigestVerify(ctx.get(), signature, signature_size, reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

bool verify(std::string_view public_key_text, std::string_view message, const uint8_t* signature,
            size_t signature_size) {
  auto pk = decodePublicKey(public_key_text);
  return pk && verify(pk->key, message, signature, signature_size);
}

SeedKeyPair::SeedKeyPair(SeedKeyPair&& other) noexcept
    : secret_key_(other.secret_key_), public_key_(other.public_key_), key_type_(other.key_type_) {
  // The members were copied, so the source still holds the secret until it is wiped. A moved-from
  // pair has no usable keys left.
  other.wipe();
}

SeedKeyPair& SeedKeyPair::operator=(SeedKeyPair&& other) noexcept {
  // Without this check, assigning a pair to itself would wipe its own keys.
  if (this != &other) {
    secret_key_ = other.secret_key_;
    public_key_ = other.public_key_;
    key_type_ = other.key_type_;
    other.wipe();
  }
  return *this;
}

Result<SeedKeyPair> SeedKeyPair::fromRawSeed(KeyType type, const uint8_t seed[32]) {
  Pkey pkey = privateKey(seed);
  if (!pkey) return unexpected(Error::InvalidSeed);
  SeedKeyPair kp;
  size_t len = kp.public_key_.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), kp.public_key_.data(), &len) != 1 || len != 32) {
    return unexpected(Error::InvalidSeed);
  }
  // The secret key is the seed in bytes 0 to 31 followed by the public key in 32 to 63. sign and
  // seedText use just the seed half.
  std::memcpy(kp.secret_key_.data(), seed, 32);
  std::memcpy(kp.secret_key_.data() + 32, kp.public_key_.data(), 32);
  kp.key_type_ = type;
  return kp;
}

Result<SeedKeyPair> SeedKeyPair::fromSeed(std::string_view text) {
  if (text.size() != kSeedTextSize) return unexpected(Error::InvalidSeed);
  uint8_t raw[37];  // room for one more, so an over-long decode is seen
  struct Cleanse {
    uint8_t* p;
    size_t n;
    // Runs on every return below, after the result has been built from raw.
    ~Cleanse() { OPENSSL_cleanse(p, n); }
  } cleanse{raw, sizeof raw};
  auto n = base32Decode(text, raw, sizeof raw);
  if (!n) return unexpected(n.error());
  if (*n != 36) return unexpected(Error::InvalidSeed);
  if (!checksumMatches(raw, 34)) return unexpected(Error::InvalidChecksum);
  // The low three bits are masked off because they already belong to the type.
  if ((raw[0] & 0xF8) != kSeedMarker) return unexpected(Error::InvalidPrefix);
  // Joins the halves that encodeSeed split: 0x95 and 0x00 give 5 << 5 = 160, User.
  auto type = keyTypeFromByte(static_cast<uint8_t>(((raw[0] & 7) << 5) | (raw[1] >> 3)));
  if (!type) return unexpected(Error::InvalidPrefix);
  return fromRawSeed(*type, raw + 2);
}

Result<SeedKeyPair> SeedKeyPair::generate(KeyType type) {
  uint8_t seed[32];
  if (!platform::randomBytes(seed, sizeof seed)) return unexpected(Error::RandomUnavailable);
  auto kp = fromRawSeed(type, seed);
  // The pair has its own copy by now, so the local seed is cleansed whether or not fromRawSeed
  // succeeded.
  OPENSSL_cleanse(seed, sizeof seed);
  return kp;
}

void SeedKeyPair::publicKeyText(char out[kPublicKeyTextSize]) const { encodePublicKey(key_type_, public_key_, out); }

std::string SeedKeyPair::publicKeyText() const {
  std::string s(kPublicKeyTextSize, '\0');
  publicKeyText(s.data());
  return s;
}

void SeedKeyPair::seedText(char out[kSeedTextSize]) const { encodeSeed(key_type_, secret_key_.data(), out); }

// Builds the OpenSSL key anew from the seed on each call, so no OpenSSL object is kept between
// calls. Ed25519 is deterministic: the same pair and message give the same signature.
Result<Signature> SeedKeyPair::sign(std::string_view message) const {
  Pkey pkey = privateKey(secret_key_.data());
  if (!pkey) return unexpected(Error::InvalidSeed);
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) return unexpected(Error::OutOfMemory);
  Signature sig{};
  size_t len = sig.size();
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1 ||
      len != sig.size()) {
    return unexpected(Error::InvalidSeed);
  }
  return sig;
}

void SeedKeyPair::wipe() {
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is not read
  // again. key_type_ is left as it was.
  OPENSSL_cleanse(secret_key_.data(), secret_key_.size());
  OPENSSL_cleanse(public_key_.data(), public_key_.size());
}

}  // namespace qv::nats::nkeys
