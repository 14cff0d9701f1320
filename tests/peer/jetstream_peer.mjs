// Peer for the JetStream tests, built on the official JavaScript client.
// Usage:
//   node jetstream_peer.mjs publish <url> <subject>
//     publishes one message into the stream capturing <subject>: payload the
//     bytes 0..255, headers X-A: 1 and X-A: 2, X-Text: "héllo wörld", message
//     id "peer-1"; prints the acknowledgement as JSON {"stream":..,"seq":..}
import { connect, headers } from "@nats-io/transport-node";
import { jetstream } from "@nats-io/jetstream";

const [mode, url, subject] = process.argv.slice(2);

if (mode !== "publish") {
  process.stderr.write(`unknown mode ${mode}\n`);
  process.exit(2);
}
const nc = await connect({ servers: url });
const js = jetstream(nc);
const h = headers();
h.append("X-A", "1");
h.append("X-A", "2");
h.set("X-Text", "héllo wörld");
const payload = new Uint8Array(256);
for (let i = 0; i < 256; i++) payload[i] = i;
const ack = await js.publish(subject, payload, { headers: h, msgID: "peer-1" });
process.stdout.write(JSON.stringify({ stream: ack.stream, seq: ack.seq }) + "\n");
await nc.close();
