// Nkey interop with the official JavaScript nkeys package.
// Usage: node nkeys_interop.mjs <input file>
// Input lines (from our library): "<seed> <public key> <message hex> <signature hex>".
// Each is checked here: the seed gives that public key, the signature verifies
// with the public key and equals this package's own (Ed25519 is deterministic).
// Output on stdout, one line per key type made here, same format.
// Exit code 0 when every input line checked out; failures go to stderr.
import { readFileSync } from "node:fs";
import { createAccount, createCluster, createOperator, createServer, createUser,
  fromPublic, fromSeed } from "@nats-io/nkeys";

const hex = (b) => Buffer.from(b).toString("hex");
const unhex = (s) => new Uint8Array(Buffer.from(s, "hex"));
const enc = new TextEncoder();

let failures = 0;
const fail = (msg) => { failures++; process.stderr.write(msg + "\n"); };

const lines = readFileSync(process.argv[2], "utf8").split("\n").filter((l) => l.trim());
for (const line of lines) {
  const [seed, pub, msgHex, sigHex] = line.trim().split(" ");
  try {
    const kp = fromSeed(enc.encode(seed));
    if (kp.getPublicKey() !== pub) fail(`public key differs for ${pub}`);
    const msg = unhex(msgHex);
    const sig = unhex(sigHex);
    if (!fromPublic(pub).verify(msg, sig)) fail(`signature does not verify for ${pub}`);
    if (hex(kp.sign(msg)) !== sigHex) fail(`signature differs for ${pub}`);
  } catch (e) {
    fail(`${pub}: ${e.message}`);
  }
}

for (const make of [createUser, createAccount, createOperator, createServer, createCluster]) {
  const kp = make();
  const msg = enc.encode(`nonce-${make.name}-\u00e9\n`);
  const seed = new TextDecoder().decode(kp.getSeed());
  process.stdout.write(`${seed} ${kp.getPublicKey()} ${hex(msg)} ${hex(kp.sign(msg))}\n`);
}
if (lines.length === 0) fail("no input lines");
process.exit(failures ? 1 : 0);
