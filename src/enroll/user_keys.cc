#include "enroll/user_keys.h"

#include "enroll/secret.h"

namespace qv::enroll {

namespace nk = nats::nkeys;

void UserKeys::wipe() { enroll::wipe(seed_buf.data(), seed_buf.size()); }

nats::Result<void> newUserKeys(UserKeys& out) {
  auto fresh = nk::SeedKeyPair::generate(nk::KeyType::User);
  if (!fresh) return unexpected(fresh.error());
  fresh->seedText(out.seed_buf.data());
  fresh->wipe();
  out.seed = std::string_view(out.seed_buf.data(), out.seed_buf.size());
  // The public key comes from the seed text itself, so the two always match.
  auto rebuilt = nk::SeedKeyPair::fromSeed(out.seed);
  if (!rebuilt) {
    out.wipe();
    out.seed = {};
    return unexpected(rebuilt.error());
  }
  rebuilt->publicKeyText(out.pub_buf.data());
  rebuilt->wipe();
  out.public_key = std::string_view(out.pub_buf.data(), out.pub_buf.size());
  return {};
}

}  // namespace qv::enroll
