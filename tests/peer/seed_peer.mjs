// Puts chain step objects into an object store with the official JavaScript
// client, encoded by @msgpack/msgpack, optionally inside a zstd frame made by
// the zstd command line, and generation manifests into a key-value bucket.
// Usage:
//   node seed_peer.mjs put <url> <layout.json>
// layout: {"bucket": ..., "max_chunk": <bytes per chunk>, "objects": [{"name": ...,
//   "zstd": "none" | "sized" | "unsized", "doc": <step object>}],
//   "kv": {"bucket": ..., "entries": [{"key": ..., "value": <JSON put as its
//   text> | "raw": <text put as it is> | neither: the key is deleted}]}}
// Every member is optional.
// In "doc", {"$bin": base64} becomes binary, {"$u64": "<decimal>"} a 64-bit
// unsigned integer, {"$big": "<decimal>", "$len": n} a text of n pseudo-random
// letters (seeded by the decimal); everything else maps to its like.
// Prints {"sizes": {<name>: <stored bytes>}}.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { encode } from "@msgpack/msgpack";
import { connect } from "@nats-io/transport-node";
import { Kvm } from "@nats-io/kv";
import { Objm } from "@nats-io/obj";

function letters(seed, n) {
  let state = seed >>> 0;
  let out = "";
  for (let i = 0; i < n; i++) {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    out += String.fromCharCode(97 + ((state >>> 24) % 26));
  }
  return out;
}

function revive(v) {
  if (Array.isArray(v)) return v.map(revive);
  if (v !== null && typeof v === "object") {
    if (typeof v.$bin === "string") return new Uint8Array(Buffer.from(v.$bin, "base64"));
    if (typeof v.$u64 === "string") return BigInt(v.$u64);
    if (typeof v.$big === "string") return letters(Number(v.$big), v.$len);
    const out = {};
    for (const [k, x] of Object.entries(v)) out[k] = revive(x);
    return out;
  }
  return v;
}

function compress(bytes, mode, dir) {
  if (mode === "none") return bytes;
  const input = join(dir, "in");
  writeFileSync(input, bytes);
  // A file input gives a frame with the content size; stdin input, or
  // --no-content-size, one without.
  const args = mode === "sized" ? ["-q", "-c", "--content-size", input] : ["-q", "-c", "--no-content-size", input];
  return new Uint8Array(execFileSync("zstd", args, { maxBuffer: 1 << 30 }));
}

const [mode, url, layoutPath] = process.argv.slice(2);
if (mode !== "put") {
  process.stderr.write(`unknown mode ${mode}\n`);
  process.exit(2);
}
const layout = JSON.parse(readFileSync(layoutPath, "utf8"));
const dir = mkdtempSync(join(tmpdir(), "seedpeer"));
const nc = await connect({ servers: url });
try {
  const sizes = {};
  const os = layout.bucket ? await new Objm(nc).create(layout.bucket) : null;
  for (const o of layout.objects ?? []) {
    const bytes = compress(encode(revive(o.doc), { useBigInt64: true }), o.zstd ?? "none", dir);
    const options = layout.max_chunk ? { max_chunk_size: layout.max_chunk } : undefined;
    await os.putBlob({ name: o.name, options }, bytes);
    sizes[o.name] = bytes.length;
  }
  if (layout.kv) {
    const kv = await new Kvm(nc).create(layout.kv.bucket);
    for (const e of layout.kv.entries) {
      if (typeof e.raw === "string") await kv.put(e.key, e.raw);
      else if (e.value !== undefined) await kv.put(e.key, JSON.stringify(e.value));
      else await kv.delete(e.key);
    }
  }
  process.stdout.write(JSON.stringify({ sizes }) + "\n");
} finally {
  await nc.close();
  rmSync(dir, { recursive: true, force: true });
}
