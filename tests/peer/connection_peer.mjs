// Peer for the connection tests, built on the official JavaScript client.
// Usage:
//   node connection_peer.mjs mint <dir>
//     writes operator.conf (operator JWT, memory resolver with the account),
//     user.creds (valid user) and expired.creds (a user JWT that has expired)
//   node connection_peer.mjs sub <url> <subject> <count>
//     prints READY, then one line per message: <data base64> <headers JSON>
//   node connection_peer.mjs pub <url> <subject> <count>
//     publishes <count> messages "js-<i>" with header X-Seq: <i>
//   node connection_peer.mjs respond <url> <subject> <count>
//     prints READY and answers <count> requests with "echo:" + data
import { mkdirSync, writeFileSync } from "node:fs";
import { connect, headers } from "@nats-io/transport-node";
import { createAccount, createOperator, createUser, encodeAccount, encodeOperator,
  encodeUser, fmtCreds } from "@nats-io/jwt";

const [mode, ...args] = process.argv.slice(2);
const out = (line) => process.stdout.write(line + "\n");

async function mint(dir) {
  mkdirSync(dir, { recursive: true });
  const okp = createOperator();
  const akp = createAccount();
  const ukp = createUser();
  const xkp = createUser();
  const ojwt = await encodeOperator("O", okp);
  const limits = { conn: -1, subs: -1, data: -1, payload: -1, leaf: -1, imports: -1, exports: -1, wildcards: true };
  const ajwt = await encodeAccount("A", akp, { limits }, { signer: okp });
  const ujwt = await encodeUser("U", ukp, akp);
  const past = Math.floor(Date.now() / 1000) - 3600;
  const xjwt = await encodeUser("X", xkp, akp, {}, { exp: past });
  writeFileSync(`${dir}/operator.conf`,
    `operator: "${ojwt}"\nresolver: MEMORY\nresolver_preload: {\n  ${akp.getPublicKey()}: "${ajwt}"\n}\n`);
  writeFileSync(`${dir}/user.creds`, fmtCreds(ujwt, ukp), { mode: 0o600 });
  writeFileSync(`${dir}/expired.creds`, fmtCreds(xjwt, xkp), { mode: 0o600 });
}

async function sub(url, subject, count) {
  const nc = await connect({ servers: url });
  const s = nc.subscribe(subject, { max: count });
  await nc.flush();
  out("READY");
  for await (const m of s) {
    const h = {};
    if (m.headers) for (const [k, v] of m.headers) h[k] = v;
    out(`${Buffer.from(m.data).toString("base64")} ${JSON.stringify(h)}`);
  }
  await nc.close();
}

async function pub(url, subject, count) {
  const nc = await connect({ servers: url });
  for (let i = 0; i < count; i++) {
    const h = headers();
    h.set("X-Seq", String(i));
    nc.publish(subject, `js-${i}`, { headers: h });
  }
  await nc.flush();
  await nc.close();
}

async function respond(url, subject, count) {
  const nc = await connect({ servers: url });
  const s = nc.subscribe(subject, { max: count });
  await nc.flush();
  out("READY");
  for await (const m of s) m.respond(`echo:${m.string()}`);
  await nc.close();
}

const run = { mint: () => mint(args[0]),
  sub: () => sub(args[0], args[1], Number(args[2])),
  pub: () => pub(args[0], args[1], Number(args[2])),
  respond: () => respond(args[0], args[1], Number(args[2])) }[mode];
if (!run) { process.stderr.write(`unknown mode ${mode}\n`); process.exit(2); }
run().then(() => process.exit(0), (e) => { process.stderr.write(`${e.stack || e}\n`); process.exit(1); });
