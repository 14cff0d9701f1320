// Peer for the object-store tests, built on the official JavaScript client.
// Objects are the bytes of a 32-bit linear congruential sequence (the same
// as the C++ tests' patternBytes), so large objects need no transfer.
// Usage:
//   node object_peer.mjs put <url> <bucket> <name> <size> <seed>
//     creates the bucket when missing and stores the object; prints its info
//     {"size":..,"chunks":..,"digest":..}
//   node object_peer.mjs get <url> <bucket> <name> <size> <seed>
//     reads the object; prints {"size":..,"digest":..,"length":..,
//     "sha":"SHA-256=<digest of the bytes read>","same":<equal to the pattern>}
//   node object_peer.mjs delete-consumer <url> <stream> <consumer>
//   node object_peer.mjs bench <url> <bucket> <size>
//     puts and gets one object; prints {"put_ms":..,"get_ms":..}
import { createHash } from "node:crypto";
import { connect } from "@nats-io/transport-node";
import { jetstreamManager } from "@nats-io/jetstream";
import { Objm } from "@nats-io/obj";

function pattern(size, seed) {
  const out = new Uint8Array(size);
  let state = seed >>> 0;
  for (let i = 0; i < size; i++) {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    out[i] = state >>> 24;
  }
  return out;
}

function digestText(bytes) {
  const b64 = createHash("sha256").update(bytes).digest("base64url");
  return "SHA-256=" + b64 + "=".repeat((4 - (b64.length % 4)) % 4);
}

function sameBytes(a, b) {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

const [mode, url, ...args] = process.argv.slice(2);
const nc = await connect({ servers: url });
try {
  if (mode === "put") {
    const [bucket, name, size, seed] = args;
    const os = await new Objm(nc).create(bucket);
    const info = await os.putBlob({ name }, pattern(Number(size), Number(seed)));
    process.stdout.write(JSON.stringify({ size: info.size, chunks: info.chunks, digest: info.digest }) + "\n");
  } else if (mode === "get") {
    const [bucket, name, size, seed] = args;
    const os = await new Objm(nc).open(bucket);
    const info = await os.info(name);
    const data = await os.getBlob(name);
    process.stdout.write(
      JSON.stringify({
        size: info.size,
        chunks: info.chunks,
        digest: info.digest,
        length: data.length,
        sha: digestText(data),
        same: sameBytes(data, pattern(Number(size), Number(seed))),
      }) + "\n",
    );
  } else if (mode === "delete-consumer") {
    const [stream, consumer] = args;
    const jsm = await jetstreamManager(nc);
    await jsm.consumers.delete(stream, consumer);
    process.stdout.write("{}\n");
  } else if (mode === "bench") {
    const [bucket, size] = args;
    const os = await new Objm(nc).create(bucket);
    const bytes = pattern(Number(size), 5);
    const t0 = performance.now();
    await os.putBlob({ name: "bench" }, bytes);
    const t1 = performance.now();
    const back = await os.getBlob("bench");
    const t2 = performance.now();
    if (back.length !== bytes.length) throw new Error("short read");
    process.stdout.write(JSON.stringify({ put_ms: t1 - t0, get_ms: t2 - t1 }) + "\n");
  } else {
    process.stderr.write(`unknown mode ${mode}\n`);
    process.exitCode = 2;
  }
} finally {
  await nc.close();
}
