// TLS peer for the connection tests, built on the official JavaScript client.
// Usage:
//   node tls_peer.mjs count <url> <ca file> <subject> <threads> <per thread> <size>
//     connects over TLS trusting <ca file>, prints READY once subscribed, then
//     checks every message: <size> bytes, the publishing thread (u32 LE) and
//     its sequence number (u32 LE) first, in order per thread, then filler
//     byte k = (thread * 31 + seq * 7 + k) mod 256. Prints "OK <messages>
//     <bytes>" when all arrived, or "BAD <reason>" at the first fault.
import { connect } from "@nats-io/transport-node";

const [mode, url, caFile, subject, threadsText, perThreadText, sizeText] = process.argv.slice(2);
const out = (line) => process.stdout.write(line + "\n");

async function count() {
  const threads = Number(threadsText), perThread = Number(perThreadText), size = Number(sizeText);
  const total = threads * perThread;
  const nc = await connect({ servers: url, tls: { caFile } });
  const sub = nc.subscribe(subject, { max: total });
  await nc.flush();
  out("READY");
  const next = new Array(threads).fill(0);
  let received = 0, bytes = 0;
  for await (const m of sub) {
    const d = m.data;
    if (d.length !== size) { out(`BAD size ${d.length} at message ${received}`); break; }
    const dv = new DataView(d.buffer, d.byteOffset, d.byteLength);
    const t = dv.getUint32(0, true), s = dv.getUint32(4, true);
    if (t >= threads || s !== next[t]) { out(`BAD order: thread ${t} seq ${s} expected ${next[t]}`); break; }
    next[t]++;
    const base = (t * 31 + s * 7) & 0xff;
    for (let k = 8; k < d.length; k++) {
      if (d[k] !== ((base + k) & 0xff)) { out(`BAD byte ${k} of thread ${t} seq ${s}`); await nc.close(); return; }
    }
    received++;
    bytes += d.length;
  }
  if (received === total) out(`OK ${received} ${bytes}`);
  await nc.close();
}

if (mode !== "count") { process.stderr.write(`unknown mode ${mode}\n`); process.exit(2); }
count().then(() => process.exit(0), (e) => { process.stderr.write(`${e.stack || e}\n`); process.exit(1); });
