// Whole-object put and get through the transport's cached bucket handle.
#include "jetstream/transport.h"

namespace qv::jetstream {

Result<void, StoreError> Transport::objectPutBytes(std::string_view bucket, std::string_view name,
                                                   std::string_view bytes, uint64_t max_age_ns) {
  // Made on every call: cheaper than asking first, and a refusal (the stream
  // exists with another configuration, for one) is no reason not to store.
  ObjectStoreConfig config;
  config.store_name = bucket;
  config.description = "Quorvane answers (§10hq)";
  config.max_bytes = -1;
  config.max_age_ns = max_age_ns;
  config.chunk_size = kDefaultChunkSize;
  config.storage = StorageType::file;
  config.replicas = 1;
  config.compression = false;
  (void)createStore(*js_, config);

  auto os = objectStore(bucket);
  if (!os) return unexpected(os.error());
  ObjectMeta meta;
  meta.name = name;
  auto info = (*os)->putBytes(meta, bytes);
  if (!info) return unexpected(info.error());
  return {};
}

Result<std::string, StoreError> Transport::objectGetBytes(std::string_view bucket, std::string_view name,
                                                          uint64_t max_size) {
  auto os = objectStore(bucket);
  if (!os) return unexpected(os.error());
  return (*os)->getBytes(name, max_size);
}

}  // namespace qv::jetstream
