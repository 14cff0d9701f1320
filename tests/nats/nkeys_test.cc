/*
 * Checks the text form of keys from the bottom up: checksum and base32 first, then seeds, public
 * keys, signatures and wiping. Most tests build a fixed seed from a key type and a fill value,
 * load it as a key pair and compare what comes back, so failures repeat exactly. The error tests
 * also pin the order of checks for a seed: length, alphabet, checksum, then prefix.
 */
#include "nats/nkeys.h"

#include <gtest/gtest.h>

#include <cstring>

namespace qv::nats::nkeys {
namespace {

// The order matters: the round-trip test pairs each index with its two tables of expected letters.
const KeyType kAllTypes[] = {KeyType::Account, KeyType::Cluster, KeyType::Server, KeyType::Operator, KeyType::User};

std::string seedOf(KeyType type, uint8_t fill) {
  uint8_t raw[32];
  // Steps of 7 give distinct bytes: fill 3 yields 3, 10, 17 and ends at 220. Another fill gives
  // another key.
  for (int i = 0; i < 32; ++i) raw[i] = static_cast<uint8_t>(fill + i * 7);
  char out[kSeedTextSize];
  encodeSeed(type, raw, out);
  return std::string(out, sizeof out);
}

TEST(Nkeys, Crc16AndBase32) {
  const char* check = "123456789";
  // The well-known check value of CRC-16/XMODEM. The length 9 leaves out the string's terminator.
  EXPECT_EQ(crc16(reinterpret_cast<const uint8_t*>(check), 9), 0x31C3);
  const uint8_t f[] = {'f', 'o', 'o', 'b', 'a', 'r'};
  char out[16] = {};
  base32Encode(f, 6, out);
  // Six bytes are 48 bits, which need ten characters of five bits; no padding signs are added.
  EXPECT_EQ(std::string(out, base32EncodedSize(6)), "MZXW6YTBOI");
  uint8_t back[8];
  auto n = base32Decode("MZXW6YTBOI", back, sizeof back);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back), *n), "foobar");
  // Lower case is refused, not folded.
  EXPECT_EQ(base32Decode("mzxw", back, sizeof back).error(), Error::InvalidEncoding);
}

TEST(Nkeys, EverySeedTypeRoundTripsWithItsLetters) {
  const char* letters[] = {"SA", "SC", "SN", "SO", "SU"};
  const char public_letters[] = {'A', 'C', 'N', 'O', 'U'};
  for (int i = 0; i < 5; ++i) {
    KeyType type = kAllTypes[i];
    std::string seed = seedOf(type, static_cast<uint8_t>(i));
    SCOPED_TRACE(seed);
    EXPECT_EQ(seed.substr(0, 2), letters[i]);
    // The prefix takes two bytes, 16 bits, so the third character still lies within it and carries
    // zero bits for these types.
    EXPECT_EQ(seed[2], 'A');
    auto kp = SeedKeyPair::fromSeed(seed);
    ASSERT_TRUE(kp) << errorName(kp.error());
    EXPECT_EQ(kp->keyType(), type);
    char again[kSeedTextSize];
    kp->seedText(again);
    EXPECT_EQ(std::string(again, sizeof again), seed);
    std::string pub = kp->publicKeyText();
    // One prefix byte, 32 key bytes and two checksum bytes make 35 bytes, or 280 bits: 56
    // characters of five bits.
    EXPECT_EQ(pub.size(), 56u);
    EXPECT_EQ(pub[0], public_letters[i]);
    EXPECT_EQ(SeedKeyPair::fromSeed(seed)->publicKeyText(), pub);
    auto decoded = decodePublicKey(pub);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->type, type);
    EXPECT_EQ(decoded->key, kp->publicKey());
  }
}

TEST(Nkeys, SeedErrorsInOrder) {
  std::string seed = seedOf(KeyType::User, 3);
  auto err = [](std::string_view s) { return SeedKeyPair::fromSeed(s).error(); };
  // The newline is outside the alphabet too, yet the length error wins because length is checked
  // first.
  EXPECT_EQ(err(seed + "\n"), Error::InvalidSeed);
  EXPECT_EQ(err(seed.substr(0, 56)), Error::InvalidSeed);
  std::string lower = seed;
  for (auto& c : lower) c = static_cast<char>(std::tolower(c));
  EXPECT_EQ(err(lower), Error::InvalidEncoding);

  // Every single-character change: InvalidChecksum, unless only the two
  // ignored low bits of the last character moved; outside the alphabet:
  // InvalidEncoding.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  for (size_t pos = 0; pos < seed.size(); ++pos) {
    for (char c : alphabet) {
      if (c == seed[pos]) continue;
      std::string s = seed;
      s[pos] = c;
      auto r = SeedKeyPair::fromSeed(s);
      // A seed is 36 bytes, 288 bits, while 58 characters carry 290, so two bits of the last one
      // are spare. Shifting by 2 drops them: 'A' (0) and 'D' (3) both give 0 and decode alike, 'E'
      // (4) gives 1.
      bool low_bits_only = pos == seed.size() - 1 && (alphabet.find(c) >> 2) == (alphabet.find(seed[pos]) >> 2);
      if (low_bits_only) {
        ASSERT_TRUE(r);
        EXPECT_EQ(r->publicKeyText(), SeedKeyPair::fromSeed(seed)->publicKeyText());
      } else {
        ASSERT_FALSE(r) << pos << c;
        // A change in the first two bytes can keep the checksum wrong only.
        EXPECT_EQ(r.error(), Error::InvalidChecksum) << pos << c;
      }
    }
    std::string s = seed;
    // '1' is not a base32 character, so decoding fails before a checksum can be compared.
    s[pos] = '1';
    EXPECT_EQ(err(s), Error::InvalidEncoding);
  }

  // Valid checksum over bytes that are not a seed: InvalidPrefix.
  uint8_t raw[36] = {};
  raw[0] = 0x50;  // top bits not the seed marker
  // The checksum covers the 34 bytes before it and is stored low byte first. It has to be right
  // here, or the wrong prefix would be reported as InvalidChecksum.
  uint16_t crc = crc16(raw, 34);
  raw[34] = static_cast<uint8_t>(crc & 0xFF);
  raw[35] = static_cast<uint8_t>(crc >> 8);
  char text[kSeedTextSize];
  base32Encode(raw, 36, text);
  EXPECT_EQ(err(std::string_view(text, sizeof text)), Error::InvalidPrefix);
  raw[0] = 0x90;
  raw[1] = 3 << 3;  // type 3: not a key type
  // Computed again because the prefix bytes changed.
  crc = crc16(raw, 34);
  raw[34] = static_cast<uint8_t>(crc & 0xFF);
  raw[35] = static_cast<uint8_t>(crc >> 8);
  base32Encode(raw, 36, text);
  EXPECT_EQ(err(std::string_view(text, sizeof text)), Error::InvalidPrefix);
}

TEST(Nkeys, SignaturesAreDeterministicAndVerify) {
  auto kp = SeedKeyPair::fromSeed(seedOf(KeyType::User, 9));
  ASSERT_TRUE(kp);
  auto a = kp->sign("nonce-1");
  auto b = kp->sign("nonce-1");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  std::string pub = kp->publicKeyText();
  EXPECT_TRUE(verify(pub, "nonce-1", a->data(), a->size()));
  EXPECT_FALSE(verify(pub, "nonce-2", a->data(), a->size()));
  // A signature one byte short of 64 is rejected.
  EXPECT_FALSE(verify(pub, "nonce-1", a->data(), 63));
  std::string other = SeedKeyPair::fromSeed(seedOf(KeyType::User, 10))->publicKeyText();
  EXPECT_FALSE(verify(other, "nonce-1", a->data(), a->size()));
}

TEST(Nkeys, PublicKeyTextErrors) {
  std::string pub = SeedKeyPair::fromSeed(seedOf(KeyType::Account, 1))->publicKeyText();
  EXPECT_EQ(decodePublicKey(pub.substr(1)).error(), Error::InvalidEncoding);
  std::string bad = pub;
  // Picks a letter that surely differs from the present one.
  bad[10] = bad[10] == 'A' ? 'B' : 'A';
  EXPECT_EQ(decodePublicKey(bad).error(), Error::InvalidChecksum);
  // Cut to 56 characters, a seed has a public key's length and alphabet, but its last two bytes do
  // not match as a checksum.
  EXPECT_EQ(decodePublicKey(seedOf(KeyType::User, 1).substr(0, 56)).error(), Error::InvalidChecksum);
}

TEST(Nkeys, WipeZeroesKeysAndGenerateMakesDistinctUsers) {
  auto kp = SeedKeyPair::generate(KeyType::User);
  ASSERT_TRUE(kp);
  EXPECT_EQ(kp->publicKeyText()[0], 'U');
  auto kp2 = SeedKeyPair::generate(KeyType::User);
  EXPECT_NE(kp->publicKeyText(), kp2->publicKeyText());
  kp->wipe();
  EXPECT_EQ(kp->publicKey(), PublicKeyBytes{});
  // Wiping clears the key bytes but keeps the type, so seedText still works and must equal the
  // encoding of 32 zero bytes.
  EXPECT_EQ(kp->keyType(), KeyType::User);
  char seed[kSeedTextSize];
  kp->seedText(seed);
  uint8_t zero[32] = {};
  char zero_seed[kSeedTextSize];
  encodeSeed(KeyType::User, zero, zero_seed);
  EXPECT_EQ(std::memcmp(seed, zero_seed, sizeof seed), 0);
}

}  // namespace
}  // namespace qv::nats::nkeys
