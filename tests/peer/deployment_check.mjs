// Looks at what the demo deployment (examples/deployment) made on a server,
// with the official JavaScript client, without sharing its code, and plays a
// client's writes against its mutation processor.
// Usage:
//   node deployment_check.mjs inspect <url>
//     Prints {"streams": {name: {"subjects", "messages"}},
//       "kv": {bucket: {key: value}} for schemas, tenants and generations,
//       "objects": {bucket: {name: {"zstd", "columns", "rows"}}},
//       "replayed": {table: [row, ...]}: every CDC stream replayed from its start,
//       "seeded": {table: [row, ...]}: each chain (base, then deltas) and the
//         events after its cut}.
//     Rows are arrays in the descriptor's column order, sorted by their JSON text.
//   node deployment_check.mjs mutate <url> <principal> <cases.json>
//     cases: [{"table", "op", "payload"}]; publishes each as a mutation with
//     the message id "check<run>-<index>" (run: new for every call, so no two
//     calls meet JetStream's deduplication) and prints {"verdicts": [verdict, ...]}.
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { decode, encode } from "@msgpack/msgpack";
import { connect, headers } from "@nats-io/transport-node";
import { jetstream, jetstreamManager } from "@nats-io/jetstream";
import { Kvm } from "@nats-io/kv";
import { Objm } from "@nats-io/obj";

const [mode, url, ...args] = process.argv.slice(2);

async function bucketEntries(nc, name) {
  const kv = await new Kvm(nc).open(name);
  const out = {};
  for await (const key of await kv.keys()) out[key] = (await kv.get(key)).string();
  return out;
}

// Every message of a stream, decoded, with its sequence.
async function events(jsm, stream) {
  const out = [];
  const info = await jsm.streams.info(stream);
  for (let seq = info.state.first_seq; seq <= info.state.last_seq; seq++) {
    const m = await jsm.streams.getMessage(stream, { seq });
    out.push({ seq, subject: m.subject, body: decode(m.data) });
  }
  return out;
}

function inflate(bytes) {
  const zstd = bytes.length >= 4 && bytes[0] === 0x28 && bytes[1] === 0xb5 && bytes[2] === 0x2f && bytes[3] === 0xfd;
  return { zstd, bytes: zstd ? execFileSync("zstd", ["-q", "-d", "-c"], { input: bytes }) : bytes };
}

// Tables keyed by the descriptors' key columns.
class Replica {
  constructor(schemas) {
    this.desc = Object.fromEntries(Object.entries(schemas).map(([t, d]) => [t, JSON.parse(d)]));
    this.rows = Object.fromEntries(Object.keys(this.desc).map((t) => [t, new Map()]));
  }
  key(table, data, prefix = "") {
    return JSON.stringify(this.desc[table].pk_columns.map((c) => data[prefix + c]));
  }
  apply(ev) {
    const rows = this.rows[ev.table];
    if (ev.operation === "DELETE") return rows.delete(this.key(ev.table, ev.data));
    const pk = this.desc[ev.table].pk_columns;
    if (pk.every((c) => `old.${c}` in ev.data)) rows.delete(this.key(ev.table, ev.data, "old."));
    const row = Object.fromEntries(Object.entries(ev.data).filter(([k]) => !k.startsWith("old.")));
    rows.set(this.key(ev.table, row), { ...rows.get(this.key(ev.table, row)), ...row });
  }
  dump() {
    const out = {};
    for (const [table, rows] of Object.entries(this.rows)) {
      const cols = this.desc[table].sqlite.columns.map((c) => c.name);
      out[table] = [...rows.values()].map((r) => cols.map((c) => r[c] ?? null)).sort((a, b) =>
        JSON.stringify(a) < JSON.stringify(b) ? -1 : 1);
    }
    return out;
  }
}

async function inspect(nc) {
  const jsm = await jetstreamManager(nc);
  const streams = {};
  for await (const s of jsm.streams.list()) {
    streams[s.config.name] = { subjects: s.config.subjects, messages: s.state.messages };
  }
  const kv = {};
  for (const b of ["schemas", "tenants", "generations"]) kv[b] = await bucketEntries(nc, b);

  const objects = {};
  const steps = {};
  const objm = new Objm(nc);
  for await (const status of objm.list()) {
    const store = await objm.open(status.bucket);
    objects[status.bucket] = {};
    for (const info of await store.list()) {
      const { zstd, bytes } = inflate(await store.getBlob(info.name));
      const doc = decode(bytes);
      steps[`${status.bucket}/${info.name}`] = doc;
      objects[status.bucket][info.name] = { zstd, columns: doc.columns, rows: doc.rows.length };
    }
  }

  const cdc = {};
  for (const name of Object.keys(streams).filter((n) => n.startsWith("CDC_"))) cdc[name] = await events(jsm, name);
  const replayed = new Replica(kv.schemas);
  for (const list of Object.values(cdc)) for (const e of list) replayed.apply(e.body);

  const seeded = new Replica(kv.schemas);
  for (const [key, text] of Object.entries(kv.generations)) {
    const m = JSON.parse(text);
    const [tenant, table] = key.split(".");
    const tenantCol = seeded.desc[table].tenant_column;
    for (const step of [m.base, ...m.deltas]) {
      const doc = steps[`gen-${tenant}/${step.object}`];
      if (step === m.base && tenantCol) {
        for (const [k, r] of seeded.rows[table]) if (r[tenantCol] === tenant) seeded.rows[table].delete(k);
      }
      for (const cells of doc.rows) {
        seeded.apply({ table, operation: "INSERT", data: Object.fromEntries(doc.columns.map((c, i) => [c, cells[i]])) });
      }
    }
    const after = [[m.cdc_stream, m.cutoff_seq]];
    if (m.shared_cdc_stream) after.push([m.shared_cdc_stream, m.shared_cutoff_seq]);
    for (const [stream, cut] of after) {
      for (const e of cdc[stream]) {
        if (e.seq > cut && e.body.table === table) seeded.apply(e.body);
      }
    }
  }
  return { streams, kv, objects, replayed: replayed.dump(), seeded: seeded.dump() };
}

async function mutate(nc, principal, cases) {
  const js = jetstream(nc);
  const sub = nc.subscribe(`mutation_ack.${principal}.*`);
  const verdicts = new Array(cases.length).fill(null);
  const prefix = `check${Date.now().toString(36)}-`;
  for (const [i, c] of cases.entries()) {
    const h = headers();
    h.set("Nats-Msg-Id", `${prefix}${i}`);
    await js.publish(`mutation.${principal}.${c.table}.${c.op}`, encode(c.payload), { headers: h });
  }
  let left = cases.length;
  const timer = setTimeout(() => sub.unsubscribe(), 20000);
  for await (const m of sub) {
    const id = m.subject.split(".").pop();
    if (!id.startsWith(prefix)) continue;
    verdicts[Number(id.slice(prefix.length))] = JSON.parse(m.string());
    if (--left === 0) break;
  }
  clearTimeout(timer);
  return { verdicts };
}

const nc = await connect({ servers: url });
try {
  let out;
  if (mode === "inspect") out = await inspect(nc);
  else if (mode === "mutate") out = await mutate(nc, args[0], JSON.parse(readFileSync(args[1], "utf8")));
  else throw new Error(`unknown mode ${mode}`);
  process.stdout.write(JSON.stringify(out) + "\n");
} finally {
  await nc.close();
}
