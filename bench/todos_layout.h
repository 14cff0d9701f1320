// The deployment the write benchmarks set up with deployment_peer.mjs: the
// streams, the buckets, one table "todos" (id, title), the principal "bench"
// with no tenant, and an empty generation cut at the stream's start, so that
// no poll goes back to a seeding pass.
#pragma once

namespace bench {

inline constexpr const char* kTodosLayout =
    R"({"streams":[{"name":"CDC_PUBLIC","subjects":["cdc._default.>","cdc.todos.>"]},)"
    R"({"name":"MUTATIONS","subjects":["mutation.>"]},)"
    R"({"name":"VERDICTS","subjects":["mutation_ack.>"],"allow_direct":true}],)"
    R"("kv":{"schemas":{"todos":{"pk_columns":["id"],"sqlite":{"columns":[{"name":"id","type":"INTEGER"},)"
    R"({"name":"title","type":"TEXT"}]},"pg":{"columns":[{"name":"id","type":"INTEGER"},)"
    R"({"name":"title","type":"TEXT"}]}}},"tenants":{"bench":"[]"},"live":{},)"
    R"("generations":{"_default.todos":{"gen":1,"cdc_stream":"CDC_PUBLIC","cutoff_seq":0}}}})";

}  // namespace bench
