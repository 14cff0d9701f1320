// Our nkeys against the official JavaScript package: seeds and signatures made
// on either side are read and verified on the other.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <sstream>

#include "nats/nkeys.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace qv::nats::nkeys {
namespace {

// Writes two digits per byte, high half first, so 0x1f becomes "1f". Messages and signatures
// thereby become single tokens without blanks, which the line format of both files depends on.
std::string hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

std::string unhex(std::string_view h) {
  std::string s;
  // Stops before an unpaired last digit.
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    s += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return s;
}

TEST(NkeysPeer, SeedsAndSignaturesCrossBothWays) {
  const char* peer_dir = std::getenv("QV_PEER_DIR");
  // An unset variable fails the test instead of skipping it.
  ASSERT_NE(peer_dir, nullptr);
  testing::TempDir dir("nkeys-peer");

  std::ostringstream ours;
  for (KeyType type : {KeyType::User, KeyType::Account, KeyType::Operator, KeyType::Server, KeyType::Cluster}) {
    auto kp = SeedKeyPair::generate(type);
    ASSERT_TRUE(kp);
    char seed[kSeedTextSize];
    kp->seedText(seed);
    // Blanks and the bytes 0x01 and 0xff make sure the message is signed as raw bytes, not as
    // text.
    std::string msg = "server nonce \x01\xff " + std::to_string(static_cast<int>(type));
    auto sig = kp->sign(msg);
    ASSERT_TRUE(sig);
    // The seed's length comes from the array size, as seedText gets a plain buffer.
    ours << std::string_view(seed, sizeof seed) << ' ' << kp->publicKeyText() << ' '
         << hex(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()) << ' ' << hex(sig->data(), sig->size())
         << '\n';
  }
  // Must be complete before the peer starts, since the peer is given this path.
  testing::writeFile(dir.file("ours.txt"), ours.str());

  testing::SpawnOptions opts;
  opts.stdout_path = dir.file("theirs.txt");
  opts.cwd = peer_dir;
  auto child =
      testing::ChildProcess::spawn({"node", std::string(peer_dir) + "/nkeys_interop.mjs", dir.file("ours.txt")}, opts);
  auto status = child.wait(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value());
  // The exit code has a meaning only after a normal exit, so this check comes before WEXITSTATUS.
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0) << "the peer refused our seeds or signatures";

  std::istringstream theirs(testing::readFile(dir.file("theirs.txt")));
  std::string seed, pub, msg_hex, sig_hex;
  int lines = 0;
  // Reads four tokens per record and ends at the first incomplete one.
  while (theirs >> seed >> pub >> msg_hex >> sig_hex) {
    ++lines;
    SCOPED_TRACE(pub);
    auto kp = SeedKeyPair::fromSeed(seed);
    ASSERT_TRUE(kp) << errorName(kp.error());
    EXPECT_EQ(kp->publicKeyText(), pub);
    std::string msg = unhex(msg_hex), sig = unhex(sig_hex);
    EXPECT_TRUE(verify(pub, msg, reinterpret_cast<const uint8_t*>(sig.data()), sig.size()));
    auto ours_sig = kp->sign(msg);
    ASSERT_TRUE(ours_sig);
    // Ed25519 signatures are deterministic, so the same seed and message must give identical bytes
    // on both sides, not merely a signature that verifies.
    EXPECT_EQ(hex(ours_sig->data(), ours_sig->size()), sig_hex);
    char back[kSeedTextSize];
    kp->seedText(back);
    EXPECT_EQ(std::string_view(back, sizeof back), seed);
  }
  // Without this count, empty peer output would skip the loop and pass.
  EXPECT_EQ(lines, 5);
}

}  // namespace
}  // namespace qv::nats::nkeys
