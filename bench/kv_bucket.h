// A key-value bucket's stream as the official clients make one ("KV_<bucket>"
// over "$KV.<bucket>.>", one message per key, direct gets), in memory; our
// library only reads buckets, so the benchmarks make them this way.
#pragma once
#include <string>

#include "jetstream/jetstream.h"

namespace bench {

inline qv::jetstream::StreamConfig kvBucketConfig(const std::string& bucket) {
  qv::jetstream::StreamConfig c;
  c.name = "KV_" + bucket;
  c.subjects = {"$KV." + bucket + ".>"};
  c.storage = qv::jetstream::StorageType::memory;
  c.max_msgs_per_subject = 1;
  c.discard = qv::jetstream::DiscardPolicy::new_;
  c.allow_direct = true;
  c.allow_rollup_hdrs = true;
  c.deny_delete = true;
  return c;
}

}  // namespace bench
