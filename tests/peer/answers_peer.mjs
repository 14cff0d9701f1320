// Peer for the request and answer tests, built on the official JavaScript
// client; zstd frames are made and read by the zstd command-line tool, so
// neither side of a test shares the library's own code.
// Usage:
//   node answers_peer.mjs respond <url> <dir>
//     answers every request on "ask.>" as its JSON payload says, and writes
//     <dir>/ready once subscribed:
//       {"text": "..."}                      the text itself
//       {"file": path, "zstd": bool, "put": {"bucket": b, "name": n}}
//                                            the file's bytes, as a zstd
//                                            frame when asked, stored as an
//                                            object and answered by reference
//                                            when "put" is given
//       {"gib": true}                        a zstd frame of 1 GiB of zeros
//                                            that declares its size
//       {"forged": {"bucket": b, "name": n, "size": s}}
//                                            a reference to an object whose
//                                            metadata claims s bytes
//       {"silent": true}                     no answer at all
//   node answers_peer.mjs ask <url> <subject> <outdir> <count>
//     sends <count> requests with the payloads "0", "1", ... one after the
//     other; writes each answer, resolved and inflated, to <outdir>/answer-<i>
//     and prints {"answers":[{"via","compressed","wire","bucket","name"},..]}
import { execFileSync } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { connect } from "@nats-io/transport-node";
import { jetstream } from "@nats-io/jetstream";
import { Objm } from "@nats-io/obj";

const enc = new TextEncoder();
const dec = new TextDecoder();

const zstd = (bytes) => new Uint8Array(execFileSync("zstd", ["-3", "-c", "-q"], { input: bytes }));
const unzstd = (bytes) => new Uint8Array(execFileSync("zstd", ["-d", "-c", "-q"], { input: bytes, maxBuffer: 1 << 30 }));
const isFrame = (b) => b.length >= 4 && b[0] === 0x28 && b[1] === 0xb5 && b[2] === 0x2f && b[3] === 0xfd;
const reference = (bucket, name, bytes) => enc.encode(JSON.stringify({ qv_object: { bucket, name, bytes } }));

function gibFrame() {
  const gib = 1 << 30;
  return new Uint8Array(
    execFileSync("sh", ["-c", `head -c ${gib} /dev/zero | zstd -3 -c -q --stream-size=${gib}`], {
      maxBuffer: 1 << 26,
    }),
  );
}

async function answer(nc, js, how) {
  if (how.text !== undefined) return enc.encode(how.text);
  if (how.gib) return gibFrame();
  if (how.forged) {
    const { bucket, name, size } = how.forged;
    await new Objm(nc).create(bucket);
    const meta = { name, bucket, nuid: "FORGEDNUID", size, chunks: Math.ceil(size / 131072), digest: "SHA-256=" };
    // The name is chosen so that its base64 needs no padding.
    const token = Buffer.from(name).toString("base64url");
    await js.publish(`$O.${bucket}.M.${token}`, enc.encode(JSON.stringify(meta)));
    return reference(bucket, name, size);
  }
  let bytes = new Uint8Array(readFileSync(how.file));
  if (how.zstd) bytes = zstd(bytes);
  if (!how.put) return bytes;
  const os = await new Objm(nc).create(how.put.bucket);
  await os.putBlob({ name: how.put.name }, bytes);
  return reference(how.put.bucket, how.put.name, bytes.length);
}

const [mode, url, ...args] = process.argv.slice(2);
const nc = await connect({ servers: url, maxPingOut: 10 });
if (mode === "respond") {
  const [dir] = args;
  const js = jetstream(nc);
  const sub = nc.subscribe("ask.>");
  await nc.flush();
  writeFileSync(`${dir}/ready`, "");
  for await (const m of sub) {
    const how = JSON.parse(dec.decode(m.data));
    if (how.silent) continue;
    try {
      m.respond(await answer(nc, js, how));
    } catch (e) {
      process.stderr.write(`answer failed: ${e}\n`);
    }
  }
} else if (mode === "ask") {
  const [subject, outdir, count] = args;
  const answers = [];
  for (let i = 0; i < Number(count); i++) {
    const msg = await nc.request(subject, enc.encode(String(i)), { timeout: 30000 });
    let bytes = msg.data;
    const out = { via: "inline", wire: bytes.length, compressed: false };
    const text = dec.decode(bytes);
    if (text.startsWith('{"qv_object":')) {
      const ref = JSON.parse(text).qv_object;
      const os = await new Objm(nc).open(ref.bucket);
      bytes = await os.getBlob(ref.name);
      Object.assign(out, { via: "object", wire: bytes.length, bucket: ref.bucket, name: ref.name, bytes: ref.bytes });
    }
    if (isFrame(bytes)) {
      out.compressed = true;
      bytes = unzstd(bytes);
    }
    writeFileSync(`${outdir}/answer-${i}`, bytes);
    answers.push(out);
  }
  process.stdout.write(JSON.stringify({ answers }) + "\n");
} else {
  process.stderr.write(`unknown mode ${mode}\n`);
  process.exit(2);
}
await nc.close();
