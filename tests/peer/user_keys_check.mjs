// Checks user key pairs made by the library with the official nkeys package.
// Usage: node user_keys_check.mjs <file>; each line: "<seed> <public key>".
// Exit 0 when every seed is a user seed whose public key is the one given.
import { readFileSync } from "node:fs";
import { fromPublic, fromSeed } from "@nats-io/nkeys";

const enc = new TextEncoder();
let failures = 0;
const lines = readFileSync(process.argv[2], "utf8").split("\n").filter((l) => l.trim());
for (const line of lines) {
  const [seed, pub] = line.trim().split(" ");
  try {
    const kp = fromSeed(enc.encode(seed));
    if (kp.getPublicKey() !== pub) throw new Error("public key differs");
    if (!pub.startsWith("U")) throw new Error("not a user key");
    const msg = enc.encode("check");
    if (!fromPublic(pub).verify(msg, kp.sign(msg))) throw new Error("signature does not verify");
  } catch (e) {
    failures++;
    process.stderr.write(`${pub}: ${e.message}\n`);
  }
}
if (lines.length === 0) failures++;
process.exit(failures ? 1 : 0);
