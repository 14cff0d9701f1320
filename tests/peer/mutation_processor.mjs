// A stand-in for the deployment's mutation processor, on the official
// JavaScript client and @msgpack/msgpack: it decodes each mutation a client
// publishes and answers it on the client's acknowledgement subject.
//
// Usage:
//   node mutation_processor.mjs serve <url> <state dir> [<creds file>]
//     Makes the streams MUTATIONS (mutation.>) and VERDICTS (mutation_ack.>)
//     when missing and reads MUTATIONS from its start through an ordered
//     consumer. Each mutation is appended to <dir>/mutations.jsonl as
//     {"seq", "subject", "msgId", "payload", "hex"} (the payload decoded, a bin
//     value as {"$bin": base64}; "hex" its bytes as sent), then answered by
//     the first rule of <dir>/policy.json (read again for every mutation)
//     whose "table", "op" (lower case) and "key" (compared as JSON) all match
//     where given:
//       {"rules": [{"table": "todos", "op": "update", "verdict": {...}}]}
//     The rule's "verdict" object goes through JetStream to
//     mutation_ack.<principal>.<msgId>; "silent": true answers nothing. No
//     matching rule: {"status":"accepted"}. With "echo": true the write comes
//     back first as the change event a deployment would publish: {"table",
//     "operation" (upper case), "data" (the data with the key), "lsn"} on
//     cdc.<table>.<op>. <dir>/ready appears once reading.
//   node mutation_processor.mjs publish <url> <subject> <body> [<creds file>]
//     One JetStream publish of the body text; prints {"seq": n}.
//   node mutation_processor.mjs core-publish <url> <subject> <body> <creds file>
//     One plain publish and a round trip; prints {"error": text or null}, the
//     server's permission error when it refused the publish.
//   node mutation_processor.mjs operator <dir> <principal>
//     An operator, its system account, an account with JetStream, and two
//     users: <dir>/trust.json {"operator_jwt", "account_pub", "account_jwt",
//     "system_pub", "system_jwt"}, <dir>/<principal>.creds
//     (anything but publishing on mutation_ack.>) and <dir>/processor.creds;
//     prints {"ok": true}.
import { appendFileSync, existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { decode, encode } from "@msgpack/msgpack";
import { connect, credsAuthenticator } from "@nats-io/transport-node";
import { jetstream, jetstreamManager } from "@nats-io/jetstream";
import { createAccount, createOperator, createUser } from "@nats-io/nkeys";
import { encodeAccount, encodeOperator, encodeUser, fmtCreds } from "@nats-io/jwt";

const [mode, ...args] = process.argv.slice(2);
const enc = new TextEncoder();

async function open(url, credsFile) {
  const opts = { servers: url };
  if (credsFile) opts.authenticator = credsAuthenticator(readFileSync(credsFile));
  return connect(opts);
}

// Decoded MessagePack as JSON: bin values as blob markers.
function asJson(v) {
  if (v instanceof Uint8Array) return { $bin: Buffer.from(v).toString("base64") };
  if (Array.isArray(v)) return v.map(asJson);
  if (v !== null && typeof v === "object") {
    return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, asJson(x)]));
  }
  if (typeof v === "bigint") return Number(v);
  return v;
}

async function ensureStream(jsm, name, subject) {
  try {
    await jsm.streams.info(name);
  } catch {
    await jsm.streams.add({ name, subjects: [subject], allow_direct: true });
  }
}

function answerFor(dir, table, op, key) {
  const file = join(dir, "policy.json");
  const policy = existsSync(file) ? JSON.parse(readFileSync(file, "utf8")) : {};
  for (const rule of policy.rules ?? []) {
    if (rule.table !== undefined && rule.table !== table) continue;
    if (rule.op !== undefined && rule.op !== op) continue;
    if (rule.key !== undefined && JSON.stringify(rule.key) !== JSON.stringify(key)) continue;
    return rule;
  }
  return { verdict: { status: "accepted" } };
}

async function serve(url, dir, credsFile) {
  const nc = await open(url, credsFile);
  const jsm = await jetstreamManager(nc);
  await ensureStream(jsm, "MUTATIONS", "mutation.>");
  await ensureStream(jsm, "VERDICTS", "mutation_ack.>");
  const js = jetstream(nc);
  const consumer = await js.consumers.get("MUTATIONS");
  const messages = await consumer.consume();
  writeFileSync(join(dir, "ready"), "");
  process.on("SIGTERM", async () => {
    await nc.drain();
    process.exit(0);
  });
  let lsn = 0;
  for await (const m of messages) {
    const [, principal, table, op] = m.subject.split(".");
    const msgId = m.headers?.get("Nats-Msg-Id") ?? "";
    const payload = asJson(decode(m.data));
    appendFileSync(join(dir, "mutations.jsonl"),
      JSON.stringify({ seq: m.seq, subject: m.subject, msgId, payload, hex: Buffer.from(m.data).toString("hex") }) + "\n");
    const rule = answerFor(dir, table, op, payload.key);
    if (rule.silent) continue;
    if (rule.echo) {
      const data = { ...(payload.data ?? {}), ...payload.key };
      const event = { table, operation: op.toUpperCase(), data, lsn: ++lsn };
      await js.publish(`cdc.${table}.${op}`, encode(event));
    }
    await js.publish(`mutation_ack.${principal}.${msgId}`, enc.encode(JSON.stringify(rule.verdict)));
  }
}

async function publish(url, subject, body, credsFile) {
  const nc = await open(url, credsFile);
  const ack = await jetstream(nc).publish(subject, enc.encode(body));
  process.stdout.write(JSON.stringify({ seq: ack.seq }) + "\n");
  await nc.close();
}

async function corePublish(url, subject, body, credsFile) {
  const nc = await open(url, credsFile);
  let error = null;
  (async () => {
    for await (const s of nc.status()) {
      if (s.type === "error" || s.error) error = String(s.error ?? s.data);
    }
  })();
  nc.publish(subject, enc.encode(body));
  await nc.flush();
  // The permission error comes back asynchronously; a second round trip lets it arrive.
  await new Promise((r) => setTimeout(r, 200));
  await nc.flush();
  process.stdout.write(JSON.stringify({ error }) + "\n");
  await nc.close();
}

async function operator(dir, principal) {
  const op = createOperator();
  const account = createAccount();
  const system = createAccount();
  const operatorJwt = await encodeOperator("qv-writes-operator", op, { system_account: system.getPublicKey() });
  const systemJwt = await encodeAccount("SYS", system, {}, { signer: op });
  const accountJwt = await encodeAccount("qv-writes-account", account, {
    limits: {
      subs: -1, data: -1, payload: -1, imports: -1, exports: -1, wildcards: true, conn: -1, leaf: -1,
      mem_storage: -1, disk_storage: -1, streams: -1, consumer: -1,
    },
  }, { signer: op });
  writeFileSync(join(dir, "trust.json"), JSON.stringify({
    operator_jwt: operatorJwt, account_pub: account.getPublicKey(), account_jwt: accountJwt,
    system_pub: system.getPublicKey(), system_jwt: systemJwt,
  }));
  for (const [name, permissions] of [
    [principal, { pub: { deny: ["mutation_ack.>"] } }],
    ["processor", {}],
  ]) {
    const user = createUser();
    const jwt = await encodeUser(name, user, account, permissions);
    writeFileSync(join(dir, `${name}.creds`), fmtCreds(jwt, user), { mode: 0o600 });
  }
  process.stdout.write(JSON.stringify({ ok: true }) + "\n");
}

switch (mode) {
  case "serve":
    await serve(args[0], args[1], args[2]);
    break;
  case "publish":
    await publish(args[0], args[1], args[2], args[3]);
    break;
  case "core-publish":
    await corePublish(args[0], args[1], args[2], args[3]);
    break;
  case "operator":
    await operator(args[0], args[1]);
    break;
  default:
    process.stderr.write(`unknown mode ${mode}\n`);
    process.exit(2);
}
