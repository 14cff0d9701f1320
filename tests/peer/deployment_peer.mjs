// The server side of a deployment for the client's end-to-end tests, on the
// official JavaScript client and @msgpack/msgpack: CDC streams, the schemas,
// tenants, live and generations buckets, chain step objects, CDC events, and
// the faults a client must heal. Every event it publishes is appended to a
// record file, the producer's own account of every row, which a replica is
// compared with.
//
// Usage (each prints one JSON line; <url> may carry ",domain=<d>" to use a
// JetStream domain and ",creds=<file>" to connect with NATS credentials):
//   setup <url> <layout.json>
//     layout: {"streams": [<stream config>], "kv": {<bucket>: {<key>: value}},
//            "objects": {<bucket>: {<name>: <step object>}}}
//     A value that is a string is put as it is, {"$mp": text} as a MessagePack
//     string, anything else as its JSON text. Buckets and streams are made when
//     missing. Prints {"ok": true}.
//   publish <url> <record.jsonl> <messages.json> [<per second>]
//     messages: [{"subject", "events": <one event or an array>}], published in
//     order with acknowledgements, at most <per second> a second when given
//     (the n-th at n / rate seconds after the first). Appends {"stream", "seq",
//     "events"} per message to the record. Prints {"seqs": [...]}.
//   generation <url> <record.jsonl> <cut.json>
//     cut: {"gen": n, "tables": {<table>: {"columns": [...], "tenants": [...],
//           "scoped": bool}}, "compact": bool, "at": {stream: seq},
//           "seed_epoch": n}
//     Cuts generation n of every (table, tenant) from the record: a full of
//     the table's rows of the tenant (a row's "tenant" member, the open tenant
//     "_default" when it has none) as the record leaves them, for a scoped
//     table with the open tenant's rows too, in object store "gen-<tenant>",
//     its manifest under "<tenant>.<table>" in "generations", cut at the last
//     sequence of the tenant's stream (CDC_PUBLIC for the open tenant, else
//     CDC_<tenant>), or at the sequence "at" gives for it, and, for a scoped
//     table, at CDC_PUBLIC's as the shared cut. Rows are told apart by the
//     table's key as the record's re-keys leave it ("id" before any). With
//     "compact", every stream cut is then purged up to its cut. The
//     manifests carry "seed_epoch" (default 0). Prints {"cuts": {stream: seq}}.
//   rekey <url> <record.jsonl> <table> <descriptor json>
//     The table's key becomes the descriptor's "pk_columns": the record notes
//     it ({"rekey": {"table", "pk"}}), then the descriptor is put in "schemas".
//   send <url> <subject> <text>                 one JetStream publish of the text
//   kv-put <url> <bucket> <key> <value json>    one entry, as in setup
//   kv-delete <url> <bucket> <key>
//   delete-msgs <url> <stream> <seq>...         removes single messages
//   purge-below <url> <stream> <seq>            keeps <seq> and later
//   add-consumer <url> <stream> <name>          a durable pull consumer
//   delete-consumers <url> <stream>             every consumer of the stream
//   info <url> <stream>                         {"first_seq", "last_seq", "consumers": [names],
//                                                "waiting": pull requests open on them,
//                                                "acked_to": the furthest a consumer delivered
//                                                with nothing awaiting acknowledgement, and in a
//                                                cluster "leader", "raft_group" (else null)}
//   consumer-info <url> <stream> <consumer>     {"num_pending", "num_ack_pending",
//                                                "delivered_stream_seq", "leader" (null alone)}
//   consumer-leader <url> <stream> <consumer> <server>
//     Steps the consumer's leadership down until a server other than <server>
//     leads it (at most 20 times). Prints {"leader"}.
//   watch <url> <bucket> <out.jsonl>
//     Runs until killed: appends {"key", "value"} per entry of the bucket
//     (updates only) and writes <out.jsonl>.ready once watching.
import { appendFileSync, readFileSync, writeFileSync } from "node:fs";
import { encode } from "@msgpack/msgpack";
import { connect, credsAuthenticator } from "@nats-io/transport-node";
import { jetstream, jetstreamManager } from "@nats-io/jetstream";
import { Kvm } from "@nats-io/kv";
import { Objm } from "@nats-io/obj";

const [mode, target, ...args] = process.argv.slice(2);
const [url, ...opts] = (target || "").split(",");
const domain = opts.find((o) => o.startsWith("domain="))?.slice(7);
const credsFile = opts.find((o) => o.startsWith("creds="))?.slice(6);
const jsOpts = domain ? { domain } : {};

function revive(v) {
  if (Array.isArray(v)) return v.map(revive);
  if (v !== null && typeof v === "object") {
    if (typeof v.$bin === "string") return new Uint8Array(Buffer.from(v.$bin, "base64"));
    return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, revive(x)]));
  }
  return v;
}

function kvBytes(value) {
  if (typeof value === "string") return new TextEncoder().encode(value);
  if (value !== null && typeof value === "object" && typeof value.$mp === "string") return encode(value.$mp);
  return new TextEncoder().encode(JSON.stringify(value));
}

// Made when missing; an existing bucket is bound as it is.
const bucket = (js, name) => new Kvm(js).create(name);

// A stream config ({"name", "subjects", ...}) made when missing. A cluster
// that has just formed may refuse for a while to place copies on a peer it
// has not heard from yet: that refusal is tried again, for up to 30 s.
async function ensureStream(jsm, config) {
  for (let attempt = 1; ; attempt++) {
    try {
      await jsm.streams.info(config.name);
      return;
    } catch {
      // Missing: made below.
    }
    try {
      await jsm.streams.add(config);
      return;
    } catch (err) {
      if (attempt >= 60 || !/no suitable peers/.test(err.message)) throw err;
      await new Promise((r) => setTimeout(r, 500));
    }
  }
}

const nc = await connect(credsFile
  ? { servers: url, authenticator: credsAuthenticator(new Uint8Array(readFileSync(credsFile))) }
  : { servers: url });
const js = jetstream(nc, jsOpts);
const jsm = await jetstreamManager(nc, jsOpts);
const out = (v) => process.stdout.write(JSON.stringify(v) + "\n");
try {
  switch (mode) {
    case "setup": {
      const layout = JSON.parse(readFileSync(args[0], "utf8"));
      for (const s of layout.streams ?? []) await ensureStream(jsm, s);
      for (const [name, entries] of Object.entries(layout.kv ?? {})) {
        const kv = await bucket(js, name);
        for (const [key, value] of Object.entries(entries)) await kv.put(key, kvBytes(value));
      }
      for (const [name, objects] of Object.entries(layout.objects ?? {})) {
        const os = await new Objm(nc).create(name);
        for (const [obj, doc] of Object.entries(objects)) await os.putBlob({ name: obj }, encode(revive(doc)));
      }
      out({ ok: true });
      break;
    }
    case "publish": {
      const [record, file, rate] = args;
      const seqs = [];
      const start = Date.now();
      for (const m of JSON.parse(readFileSync(file, "utf8"))) {
        if (rate) {
          const due = start + (seqs.length * 1000) / Number(rate);
          if (due > Date.now()) await new Promise((r) => setTimeout(r, due - Date.now()));
        }
        const ack = await js.publish(m.subject, encode(revive(m.events)));
        seqs.push(ack.seq);
        appendFileSync(record, JSON.stringify({ stream: ack.stream, seq: ack.seq, events: m.events }) + "\n");
      }
      out({ seqs });
      break;
    }
    case "generation": {
      const [record, file] = args;
      const cut = JSON.parse(readFileSync(file, "utf8"));
      const OPEN = "_default";
      const streamOf = (tenant) => (tenant === OPEN ? "CDC_PUBLIC" : `CDC_${tenant}`);
      // Every stream's state first, so that all chains share one cut.
      const infos = {};
      for (const tableCut of Object.values(cut.tables)) {
        for (const tenant of [OPEN, ...tableCut.tenants]) infos[streamOf(tenant)] ??= await jsm.streams.info(streamOf(tenant));
      }
      const cutOf = (stream) => cut.at?.[stream] ?? infos[stream]?.state.last_seq ?? Infinity;
      const rows = {};
      const keys = {};
      const keyOf = (table, data) => JSON.stringify((keys[table] ?? ["id"]).map((c) => data[c]));
      for (const line of readFileSync(record, "utf8").split("\n")) {
        if (!line) continue;
        const entry = JSON.parse(line);
        if (entry.rekey) {
          const { table, pk } = entry.rekey;
          keys[table] = pk;
          rows[table] = new Map([...(rows[table] ?? new Map()).values()].map((r) => [keyOf(table, r), r]));
          continue;
        }
        if (entry.seq > cutOf(entry.stream)) continue;
        for (const ev of [entry.events].flat()) {
          const table = (rows[ev.table] ??= new Map());
          if (ev.operation === "DELETE") table.delete(keyOf(ev.table, ev.data));
          else table.set(keyOf(ev.table, ev.data), ev.data);
        }
      }
      const version = `2024-01-01T00:00:${String(cut.gen).padStart(2, "0")}Z`;
      const kv = await bucket(js, "generations");
      for (const [table, tableCut] of Object.entries(cut.tables)) {
        for (const tenant of tableCut.tenants) {
          const seen = (r) => (r.tenant ?? OPEN) === tenant || (tableCut.scoped && (r.tenant ?? OPEN) === OPEN);
          const mine = [...(rows[table] ?? new Map()).values()].filter(seen);
          const name = `${table}.g${cut.gen}.full`;
          const doc = { columns: tableCut.columns, rows: mine.map((r) => tableCut.columns.map((c) => r[c] ?? null)) };
          await (await new Objm(nc).create(`gen-${tenant}`)).putBlob({ name }, encode(doc));
          const own = infos[streamOf(tenant)];
          const manifest = {
            gen: cut.gen,
            seed_epoch: cut.seed_epoch ?? 0,
            base: { object: name, cutoff: version, gen: cut.gen },
            cdc_stream: own.config.name,
            cutoff_seq: cutOf(own.config.name),
            cdc_stream_created: own.created,
            cutoff_version: version,
          };
          if (tableCut.scoped && tenant !== OPEN) {
            const shared = infos.CDC_PUBLIC;
            Object.assign(manifest, {
              shared_cdc_stream: shared.config.name,
              shared_cutoff_seq: cutOf(shared.config.name),
              shared_cdc_stream_created: shared.created,
            });
          }
          await kv.put(`${tenant}.${table}`, kvBytes(manifest));
        }
      }
      const cuts = {};
      for (const name of Object.keys(infos)) {
        cuts[name] = cutOf(name);
        if (cut.compact) await jsm.streams.purge(name, { seq: cuts[name] + 1 });
      }
      out({ cuts });
      break;
    }
    case "rekey": {
      const [record, table, descriptor] = args;
      const pk = JSON.parse(descriptor).pk_columns;
      appendFileSync(record, JSON.stringify({ rekey: { table, pk } }) + "\n");
      await (await bucket(js, "schemas")).put(table, kvBytes(JSON.parse(descriptor)));
      out({ ok: true });
      break;
    }
    case "send": {
      const ack = await js.publish(args[0], new TextEncoder().encode(args[1]));
      out({ seq: ack.seq });
      break;
    }
    case "kv-put": {
      const kv = await bucket(js, args[0]);
      await kv.put(args[1], kvBytes(JSON.parse(args[2])));
      out({ ok: true });
      break;
    }
    case "kv-delete": {
      const kv = await bucket(js, args[0]);
      await kv.delete(args[1]);
      out({ ok: true });
      break;
    }
    case "delete-msgs": {
      for (const seq of args.slice(1)) await jsm.streams.deleteMessage(args[0], Number(seq), false);
      out({ ok: true });
      break;
    }
    case "purge-below": {
      await jsm.streams.purge(args[0], { seq: Number(args[1]) });
      out({ ok: true });
      break;
    }
    case "add-consumer": {
      await jsm.consumers.add(args[0], { durable_name: args[1], ack_policy: "explicit" });
      out({ ok: true });
      break;
    }
    case "delete-consumers": {
      const names = [];
      for await (const c of jsm.consumers.list(args[0])) names.push(c.name);
      for (const name of names) await jsm.consumers.delete(args[0], name);
      out({ deleted: names });
      break;
    }
    case "info": {
      const info = await jsm.streams.info(args[0]);
      const consumers = [];
      let waiting = 0;
      let acked_to = 0;
      for await (const c of jsm.consumers.list(args[0])) {
        consumers.push(c.name);
        waiting += c.num_waiting ?? 0;
        if (c.num_ack_pending === 0) acked_to = Math.max(acked_to, c.delivered.stream_seq);
      }
      out({
        first_seq: info.state.first_seq,
        last_seq: info.state.last_seq,
        consumers,
        waiting,
        acked_to,
        leader: info.cluster?.leader ?? null,
        raft_group: info.cluster?.raft_group ?? null,
      });
      break;
    }
    case "consumer-info": {
      const info = await jsm.consumers.info(args[0], args[1]);
      out({
        num_pending: info.num_pending,
        num_ack_pending: info.num_ack_pending,
        delivered_stream_seq: info.delivered.stream_seq,
        leader: info.cluster?.leader ?? null,
      });
      break;
    }
    case "consumer-leader": {
      const [stream, name, avoid] = args;
      const api = domain ? `$JS.${domain}.API` : "$JS.API";
      // The consumer's leader once it has one again; null after 10 s without.
      const leaderOf = async () => {
        for (let i = 0; i < 100; i++) {
          const leader = await jsm.consumers.info(stream, name).then((c) => c.cluster?.leader, () => null);
          if (leader) return leader;
          await new Promise((r) => setTimeout(r, 100));
        }
        return null;
      };
      let leader = await leaderOf();
      for (let i = 0; i < 20 && leader === avoid; i++) {
        await nc.request(`${api}.CONSUMER.LEADER.STEPDOWN.${stream}.${name}`, "", { timeout: 5000 });
        leader = await leaderOf();
      }
      out({ leader });
      break;
    }
    case "watch": {
      const [name, file] = args;
      const kv = await bucket(js, name);
      const w = await kv.watch({ key: ">", include: "updates" });
      writeFileSync(file + ".ready", "");
      process.on("SIGTERM", () => process.exit(0));
      for await (const e of w) {
        if (e.operation !== "PUT") continue;
        appendFileSync(file, JSON.stringify({ key: e.key, value: e.string() }) + "\n");
      }
      break;
    }
    default:
      process.stderr.write(`unknown mode ${mode}\n`);
      process.exitCode = 2;
  }
} finally {
  if (mode !== "watch") await nc.close();
}
