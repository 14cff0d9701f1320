// Connects to a NATS server with a credentials file (user JWT and seed), sends
// one message to itself through the server and exits 0; on failure prints the
// reason to stderr and exits 1.
// Usage: node creds_connect.mjs <nats url> <creds file>
import { readFileSync } from "node:fs";
import { connect, credsAuthenticator } from "@nats-io/transport-node";

const [url, credsFile] = process.argv.slice(2);
try {
  const nc = await connect({
    servers: url,
    authenticator: credsAuthenticator(new Uint8Array(readFileSync(credsFile))),
    timeout: 5000,
    reconnect: false,
  });
  const sub = nc.subscribe("qv.enroll.check", { max: 1 });
  nc.publish("qv.enroll.check", "ping");
  for await (const m of sub) {
    if (m.string() !== "ping") throw new Error("wrong payload");
  }
  await nc.close();
  process.stdout.write("connected\n");
  process.exit(0);
} catch (e) {
  process.stderr.write(`creds_connect: ${e.message}\n`);
  process.exit(1);
}
