// Peer for the key-value tests, built on the official JavaScript client.
// Usage:
//   node kv_peer.mjs populate <url> <bucket>
//     creates the bucket and writes, deletes and purges keys; prints
//     {"live":{key:value,...},"deleted":{key:"DEL"|"PURGE",...}}
//   node kv_peer.mjs put <url> <bucket> <key> <value>
import { connect } from "@nats-io/transport-node";
import { Kvm } from "@nats-io/kv";

const [mode, url, bucket, ...args] = process.argv.slice(2);
const nc = await connect({ servers: url });
try {
  if (mode === "populate") {
    const kv = await new Kvm(nc).create(bucket, { history: 1 });
    const live = {};
    const deleted = {};
    const put = async (k, v) => {
      await kv.put(k, v);
      live[k] = v;
    };
    await put("a/b", "slash");
    await put("c=d", "equals");
    await put("e_f", "underscore");
    await put("g.h.i", "dotted");
    await put("x-y/z=w_v", "mixed");
    await put("empty", "");
    for (let i = 0; i < 250; i++) await put(`many.${i}`, `value ${i}`);
    await put("a/b", "slash again");
    await kv.delete("c=d");
    delete live["c=d"];
    deleted["c=d"] = "DEL";
    await kv.purge("e_f");
    delete live["e_f"];
    deleted["e_f"] = "PURGE";
    // The newest entry of the bucket is a delete.
    await put("last", "soon gone");
    await kv.delete("last");
    delete live["last"];
    deleted["last"] = "DEL";
    process.stdout.write(JSON.stringify({ live, deleted }) + "\n");
  } else if (mode === "put") {
    const kv = await new Kvm(nc).open(bucket);
    await kv.put(args[0], args[1]);
    process.stdout.write("{}\n");
  } else {
    process.stderr.write(`unknown mode ${mode}\n`);
    process.exitCode = 2;
  }
} finally {
  await nc.close();
}
