// Publishes CDC message bodies into a JetStream stream with the official
// JavaScript client, encoded by @msgpack/msgpack, as the server side does.
// Usage:
//   node cdc_peer.mjs publish <url> <subject> <bodies.json>
// bodies.json: an array; each element is one message body, published in order
// with a JetStream acknowledgement. In a body, {"$bin": base64} becomes
// binary, {"$u64": "<decimal>"} a 64-bit unsigned integer, {"$map": [[k, v],
// ...]} a map whose keys may be of any kind, {"$deep": n} n nested arrays
// around nil; {"$cut": n, "body": b} is b's encoding without its last n bytes.
// Prints {"seqs": [<stream sequence of each message>]}.
import { readFileSync } from "node:fs";
import { encode } from "@msgpack/msgpack";
import { connect } from "@nats-io/transport-node";
import { jetstream } from "@nats-io/jetstream";

// A body without the container markers is @msgpack/msgpack's encoding whole.
// Around those markers the containers are framed here, so that a map may carry
// keys of any kind (@msgpack/msgpack writes string keys only); every value
// inside is still @msgpack/msgpack's own encoding.
function revive(v) {
  if (Array.isArray(v)) return v.map(revive);
  if (v !== null && typeof v === "object") {
    if (typeof v.$bin === "string") return new Uint8Array(Buffer.from(v.$bin, "base64"));
    if (typeof v.$u64 === "string") return BigInt(v.$u64);
    return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, revive(x)]));
  }
  return v;
}

function plain(v) {
  if (Array.isArray(v)) return v.every(plain);
  if (v !== null && typeof v === "object") {
    if (Array.isArray(v.$map) || typeof v.$deep === "number" || typeof v.$cut === "number") return false;
    return Object.values(v).every(plain);
  }
  return true;
}

function header(fix, wide, n) {
  if (n < 16) return Uint8Array.of(fix + n);
  if (n < 0x10000) return Uint8Array.of(wide, n >> 8, n & 0xff);
  return Uint8Array.of(wide + 1, n >>> 24, (n >>> 16) & 0xff, (n >>> 8) & 0xff, n & 0xff);
}

function concat(parts) {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

function encodeMap(entries) {
  return concat([header(0x80, 0xde, entries.length), ...entries.flatMap(([k, x]) => [enc(k), enc(x)])]);
}

function enc(v) {
  if (plain(v)) return encode(revive(v), { useBigInt64: true });
  if (Array.isArray(v)) return concat([header(0x90, 0xdc, v.length), ...v.map(enc)]);
  if (v !== null && typeof v === "object") {
    if (Array.isArray(v.$map)) return encodeMap(v.$map);
    if (typeof v.$deep === "number") {
      let out = encode(null);
      for (let i = 0; i < v.$deep; i++) out = concat([header(0x90, 0xdc, 1), out]);
      return out;
    }
    if (typeof v.$cut === "number") {
      const whole = enc(v.body);
      return whole.subarray(0, whole.length - v.$cut);
    }
    return encodeMap(Object.entries(v));
  }
  return encode(v);
}

const [mode, url, subject, bodiesPath] = process.argv.slice(2);
if (mode !== "publish") {
  process.stderr.write(`unknown mode ${mode}\n`);
  process.exit(2);
}
const bodies = JSON.parse(readFileSync(bodiesPath, "utf8"));
const nc = await connect({ servers: url });
try {
  const js = jetstream(nc);
  const seqs = [];
  for (const body of bodies) seqs.push((await js.publish(subject, enc(body))).seq);
  process.stdout.write(JSON.stringify({ seqs }) + "\n");
} finally {
  await nc.close();
}
