// Nkey texts and Ed25519 key pairs: the seed and public key texts of NATS
// credentials (base32 of a type prefix, the key and a CRC-16), signing the
// server's nonce, and new key pairs for enrollment.
//
// Ownership: a SeedKeyPair holds secret bytes; it wipes them when destroyed and
// whenever wipe() is called. Texts are written into caller buffers of fixed
// size (56 bytes for a public key, 58 for a seed) or returned as strings.
// Threads: pure functions over their arguments; a SeedKeyPair is not shared.
// Errors: InvalidSeed, InvalidEncoding, InvalidChecksum, InvalidPrefix when
// reading texts; OutOfMemory or InvalidSeed when the signer fails;
// RandomUnavailable when no random bytes can be had for a new key.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nats/errors.h"

namespace qv::nats::nkeys {

// Each value is the prefix byte of a public key text.
enum class KeyType : uint8_t {
  Account = 0,
  Cluster = 16,
  Server = 104,
  Operator = 112,
  User = 160,
};
std::optional<KeyType> keyTypeFromByte(uint8_t value);

constexpr size_t kPublicKeyTextSize = 56;
constexpr size_t kSeedTextSize = 58;
constexpr size_t kSignatureSize = 64;
using PublicKeyBytes = std::array<uint8_t, 32>;
using Signature = std::array<uint8_t, kSignatureSize>;

// RFC 4648 alphabet, no padding; a final partial group is zero-filled. `out`
// must hold base32EncodedSize(n) characters.
size_t base32EncodedSize(size_t n);
void base32Encode(const uint8_t* in, size_t n, char* out);
// Upper-case alphabet only (InvalidEncoding otherwise); left-over bits are
// ignored. Writes at most `cap` bytes (InvalidEncoding when more would come).
Result<size_t> base32Decode(std::string_view text, uint8_t* out, size_t cap);

// CRC-16/XMODEM: polynomial 0x1021, initial 0, no reflection, no final XOR.
uint16_t crc16(const uint8_t* data, size_t n);

// The 58-character seed text of a 32-byte Ed25519 seed.
void encodeSeed(KeyType type, const uint8_t seed[32], char out[kSeedTextSize]);
// The 56-character public key text of a 32-byte Ed25519 public key.
void encodePublicKey(KeyType type, const PublicKeyBytes& key, char out[kPublicKeyTextSize]);

struct PublicKey {
  KeyType type;
  PublicKeyBytes key;
};
// Reads a public key text: InvalidEncoding (length or alphabet),
// InvalidChecksum, InvalidPrefix (not a public key of a known type).
Result<PublicKey> decodePublicKey(std::string_view text);

// True when `signature` is the Ed25519 signature of `message` by `key`.
bool verify(const PublicKeyBytes& key, std::string_view message, const uint8_t* signature, size_t signature_size);
bool verify(std::string_view public_key_text, std::string_view message, const uint8_t* signature,
            size_t signature_size);

class SeedKeyPair {
 public:
  SeedKeyPair(const SeedKeyPair&) = delete;
  SeedKeyPair& operator=(const SeedKeyPair&) = delete;
  SeedKeyPair(SeedKeyPair&& other) noexcept;
  SeedKeyPair& operator=(SeedKeyPair&& other) noexcept;
  ~SeedKeyPair() { wipe(); }

  static Result<SeedKeyPair> fromSeed(std::string_view text);
  static Result<SeedKeyPair> fromRawSeed(KeyType type, const uint8_t seed[32]);
  // A fresh key pair of the given type from the platform's random source.
  static Result<SeedKeyPair> generate(KeyType type);

  KeyType keyType() const { return key_type_; }
  const PublicKeyBytes& publicKey() const { return public_key_; }
  void publicKeyText(char out[kPublicKeyTextSize]) const;
  std::string publicKeyText() const;
  // The seed text; the caller wipes the buffer when done.
  void seedText(char out[kSeedTextSize]) const;
  Result<Signature> sign(std::string_view message) const;
  // Overwrites the secret and public key bytes with zeros; the type stays.
  void wipe();

 private:
  SeedKeyPair() = default;
  // 64-byte secret key: the seed, then the public key.
  std::array<uint8_t, 64> secret_key_{};
  PublicKeyBytes public_key_{};
  KeyType key_type_ = KeyType::User;
};

}  // namespace qv::nats::nkeys
