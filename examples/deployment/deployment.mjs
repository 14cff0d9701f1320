// A small deployment for the demo and the end-to-end tests, on the official
// NATS JavaScript client, @msgpack/msgpack and the zstd command line. It plays
// the server side of a replica: streams, buckets and object stores named by
// the protocol grammar, table descriptors, a generation chain to seed from,
// CDC events, and a mutation processor that answers every client write.
// Its model of the tables is the source of truth, kept in <dir>/model.json.
//
// Usage:
//   node deployment.mjs run <nats url> <dir> [--principal demo]
//        [--workload N] [--interval ms] [--start heartbeat|now] [--seed n]
//        [--replicas n]
//     Sets the deployment up (once per <dir>: a second run goes on from the
//     saved model), serves mutations, and touches <dir>/ready. Then makes N
//     workload changes, one every <interval> ms (default 300), starting at the
//     first heartbeat a client sends (default) or at once. Survives server
//     restarts. Several URLs, comma-separated, are tried in their order; on
//     a cluster, --replicas gives every stream, bucket and object store that
//     many copies (default 1). SIGTERM or SIGINT: saves the model and exits 0.
//     While it runs it takes commands, one at a time: a one-line file
//     <dir>/command (write it elsewhere and rename it in) is read and removed,
//     the command runs between two changes, and its answer, a JSON object
//     ({"error": text} when it failed), appears as <dir>/answer:
//       stream <name>       {"first_seq", "last_seq", "consumers": [name, ...],
//                            "waiting": pull requests open on those consumers,
//                            "leader": the server leading it, null alone}
//       lead-elsewhere <server>
//                           steps down the leader of each stream and consumer
//                           kept in several copies while <server> leads it:
//                           {stream or "stream/consumer": leader}
//       lead-on <server> <stream>
//                           steps down the stream's leader until <server>
//                           leads it: {stream: leader}
//       delete-consumers    deletes every consumer of the CDC streams:
//                           {"deleted": {stream: [name, ...]}}
//       generation          cuts a new generation, a full of every table:
//                           {"gen", "cuts": {stream: last sequence in it}}
//       prune <stream>      cuts a new generation and purges the stream up to
//                           and including the cut: {"gen", "cut", "first_seq"}
//       add-column <table> <name> <SQLite type> <PostgreSQL type>
//                           publishes the table's descriptor with the column
//                           added, then gives every row a value for it:
//                           {"columns": [name, ...], "backfilled": n}
//       halt                ends the workload: {"changes": n}
//   node deployment.mjs model <dir>
//     Prints the model: {"<table>": {"columns": [...], "rows": [[...], ...]}}.
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync, renameSync, unlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { decode, encode } from "@msgpack/msgpack";
import { connect } from "@nats-io/transport-node";
import { jetstream, jetstreamManager } from "@nats-io/jetstream";
import { Kvm } from "@nats-io/kv";
import { Objm } from "@nats-io/obj";
import { Model, OPEN_TENANT, TABLES, VERSION_COLUMN, descriptor, newer, tenantOf } from "./model.mjs";
import { decide } from "./mutations.mjs";
import { TENANTS, addedValue, initialRows, random, workloadChange } from "./workload.mjs";

// Names from the protocol grammar.
const CDC_PUBLIC = "CDC_PUBLIC";
const cdcStream = (tenant) => (tenant === OPEN_TENANT ? CDC_PUBLIC : `CDC_${tenant}`);
const cdcSubject = (table, tenant, op) =>
  TABLES[table].tenantColumn ? `cdc.${tenant}.${table}.${op}` : `cdc.${table}.${op}`;
const CDC_STREAMS = [CDC_PUBLIC, ...TENANTS.map(cdcStream)];

const enc = new TextEncoder();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const say = (line) => process.stdout.write(`deployment: ${line}\n`);

// Retries a server call until it succeeds: calls fail while the server is
// away, and every retried publish carries a message id, so JetStream keeps
// one copy.
async function persist(what, fn) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await fn();
    } catch (err) {
      if (attempt === 1 || attempt % 20 === 0) say(`${what}: ${err.message} — retrying`);
      await sleep(Math.min(50 * attempt, 500));
    }
  }
}

function options(argv) {
  const out = { principal: "demo", workload: 0, interval: 300, start: "heartbeat", seed: 1, replicas: 1 };
  for (let i = 0; i < argv.length; i += 2) {
    const name = argv[i].replace(/^--/, "");
    if (!(name in out)) throw new Error(`unknown option ${argv[i]}`);
    out[name] = typeof out[name] === "number" ? Number(argv[i + 1]) : argv[i + 1];
  }
  return out;
}

class Deployment {
  constructor(nc, dir, principal, replicas) {
    this.nc = nc;
    this.dir = dir;
    this.principal = principal;
    this.replicas = replicas;
    this.js = jetstream(nc);
    this.queue = Promise.resolve();
    const file = join(dir, "model.json");
    this.fresh = !existsSync(file);
    this.model = new Model(this.fresh ? null : JSON.parse(readFileSync(file, "utf8")));
  }

  save() {
    const file = join(this.dir, "model.json");
    writeFileSync(`${file}.tmp`, JSON.stringify(this.model));
    renameSync(`${file}.tmp`, file);
  }

  // Changes run one at a time, so the streams carry them in model order.
  serial(fn) {
    const next = this.queue.then(fn);
    this.queue = next.catch(() => {});
    return next;
  }

  // Makes one change in the model and publishes its CDC event.
  async change(table, operation, row, oldKey) {
    // A delete names only the key: the tenant is the stored row's.
    const tenant = tenantOf(table, operation === "DELETE" ? (this.model.row(table, row) ?? row) : row);
    const event = this.model.change(table, operation, row, oldKey);
    const subject = cdcSubject(table, tenant, operation.toLowerCase());
    await persist(`publish ${subject}`, () => this.js.publish(subject, encode(event), { msgID: `cdc-${event.lsn}` }));
    this.save();
    return event;
  }

  async setup() {
    const jsm = await jetstreamManager(this.nc);
    this.jsm = jsm;
    const streams = [
      ["MUTATIONS", ["mutation.>"]],
      ["VERDICTS", ["mutation_ack.>"]],
      [CDC_PUBLIC, [...Object.keys(TABLES).filter((t) => !TABLES[t].tenantColumn).map((t) => `cdc.${t}.>`), `cdc.${OPEN_TENANT}.>`]],
      ...TENANTS.map((t) => [cdcStream(t), [`cdc.${t}.>`]]),
    ];
    // A cluster that has just formed may still refuse to place copies (a
    // peer not yet heard from counts as offline): retried like any call.
    for (const [name, subjects] of streams) {
      await persist(`stream ${name}`, () =>
        jsm.streams.info(name).catch(() => jsm.streams.add({ name, subjects, allow_direct: true, num_replicas: this.replicas })),
      );
    }
    const kvm = new Kvm(this.nc);
    const kv = {};
    for (const bucket of ["schemas", "tenants", "live", "generations"]) {
      kv[bucket] = await persist(`bucket ${bucket}`, () => kvm.create(bucket, { replicas: this.replicas }));
    }
    this.kv = kv;
    for (const table of Object.keys(TABLES)) await this.publishDescriptor(table);
    await kv.tenants.put(this.principal, JSON.stringify(TENANTS));
    if (!this.fresh) return;

    // History: the first rows, a full snapshot, a few changes, a delta on top
    // of it, and changes after the cut that only the streams carry.
    for (const c of initialRows(() => this.model.stamp())) await this.change(...c);
    const first = await this.cut(jsm, kv.generations, 1, null);
    await this.change("authors", "UPDATE", { ...this.model.row("authors", { id: 3 }), name: "Grace Brewster Hopper", v: this.model.stamp() });
    await this.change("books", "INSERT", { id: 5, author_id: 1, title: "Sketch of the Analytical Engine", v: this.model.stamp() });
    await this.change("tasks", "UPDATE", { ...this.model.row("tasks", { id: "acme-1" }), done: 1, v: this.model.stamp() });
    await this.change("tasks", "INSERT", { id: "globex-3", tenant: "globex", title: "Order more paper", done: 0, v: this.model.stamp() });
    await this.cut(jsm, kv.generations, 2, first);
    await this.change("books", "INSERT", { id: 6, author_id: 2, title: "Intelligent Machinery", v: this.model.stamp() });
    await this.change("tasks", "UPDATE", { ...this.model.row("tasks", { id: "acme-2" }), id: "acme-3", v: this.model.stamp() }, { id: "acme-2" });
  }

  async publishDescriptor(table) {
    await this.kv.schemas.put(table, JSON.stringify(descriptor(table, this.model.columns(table))));
  }

  // Writes generation `gen` of every (tenant, table): the full snapshot for
  // the first, else a delta of the rows written since the previous cut (the
  // setup deletes nothing between cuts: a delta carries no deletions).
  async cut(jsm, generations, gen, previous) {
    const version = this.model.stamp();
    const lsn = this.model.lsn;
    const info = {};
    const stores = {};
    for (const tenant of [OPEN_TENANT, ...TENANTS]) {
      info[tenant] = await jsm.streams.info(cdcStream(tenant));
      stores[tenant] = await persist(`object store gen-${tenant}`, () =>
        new Objm(this.nc).create(`gen-${tenant}`, { replicas: this.replicas }),
      );
    }
    const entries = {};
    for (const table of Object.keys(TABLES)) {
      for (const tenant of TABLES[table].tenantColumn ? TENANTS : [OPEN_TENANT]) {
        const mine = this.model.rows(table).filter((r) => tenantOf(table, r) === tenant);
        const rows = previous ? mine.filter((r) => newer(r[VERSION_COLUMN], previous.version)) : mine;
        const name = `${table}.g${gen}.${previous ? "delta" : "full"}`;
        const columns = this.model.columnNames(table);
        const doc = encode({ columns, rows: rows.map((r) => columns.map((c) => r[c] ?? null)), version_column: VERSION_COLUMN });
        // Fulls go inside a zstd frame, deltas as plain MessagePack: a chain may mix both.
        const bytes = previous ? doc : execFileSync("zstd", ["-q", "-c", "-3"], { input: doc });
        await stores[tenant].putBlob({ name }, new Uint8Array(bytes));
        const key = `${tenant}.${table}`;
        const step = { object: name, cutoff: version, gen, sorted: false };
        const manifest = previous
          ? { ...previous.entries[key], gen, deltas: [{ ...step, prev_cutoff: previous.version }] }
          : { gen, seed_epoch: 0, base: step, checkpoints: [], deltas: [] };
        const stream = info[tenant];
        Object.assign(manifest, {
          cdc_stream: stream.config.name,
          cutoff_seq: stream.state.last_seq,
          cdc_stream_created: stream.created,
          cutoff_lsn: `0/${lsn.toString(16).toUpperCase()}`,
          cutoff_version: version,
          version_column: VERSION_COLUMN,
        });
        if (tenant !== OPEN_TENANT) {
          const shared = info[OPEN_TENANT];
          Object.assign(manifest, {
            shared_cdc_stream: shared.config.name,
            shared_cutoff_seq: shared.state.last_seq,
            shared_cdc_stream_created: shared.created,
          });
        }
        await generations.put(key, JSON.stringify(manifest));
        entries[key] = manifest;
        say(`chain g${gen} of ${key}: ${rows.length} row(s) in ${name}, cut at ${stream.config.name} seq ${stream.state.last_seq}`);
      }
    }
    this.model.gen = gen;
    this.save();
    return { version, entries, info };
  }

  // Commands from <dir>/command, one at a time, each between two changes.
  async takeCommands() {
    const file = join(this.dir, "command");
    while (!this.stopping) {
      await sleep(50);
      if (!existsSync(file)) continue;
      const words = readFileSync(file, "utf8").trim().split(/\s+/);
      unlinkSync(file);
      let answer;
      try {
        answer = await this.serial(() => this.command(words));
      } catch (err) {
        answer = { error: err.message };
      }
      say(`command ${words.join(" ")}: ${JSON.stringify(answer)}`);
      writeFileSync(join(this.dir, "answer.tmp"), JSON.stringify(answer));
      renameSync(join(this.dir, "answer.tmp"), join(this.dir, "answer"));
    }
  }

  async command([verb, ...args]) {
    const jsm = this.jsm;
    const consumerInfos = async (stream) => {
      const infos = [];
      for await (const c of jsm.consumers.list(stream)) infos.push(c);
      return infos;
    };
    const consumersOf = async (stream) => (await consumerInfos(stream)).map((c) => c.name);
    switch (verb) {
      case "stream": {
        // A cluster answers again once the stream has a leader.
        const info = await persist(`stream ${args[0]}`, () => jsm.streams.info(args[0]));
        const consumers = await persist(`consumers of ${args[0]}`, () => consumerInfos(args[0]));
        return {
          first_seq: info.state.first_seq,
          last_seq: info.state.last_seq,
          consumers: consumers.map((c) => c.name),
          waiting: consumers.reduce((n, c) => n + (c.num_waiting ?? 0), 0),
          leader: info.cluster?.leader ?? null,
        };
      }
      case "lead-elsewhere": {
        // Every stream and every consumer kept in several copies led by
        // another server than the one named: what that server leads is
        // stepped down and awaited under its new leader.
        const [avoid] = args;
        const copies = (x) => (x.cluster?.replicas ?? []).length > 0;
        const leaders = {};
        for await (const stream of jsm.streams.list()) {
          const name = stream.config.name;
          if (!copies(stream)) continue;
          leaders[name] = await this.lead(() => jsm.streams.info(name), `$JS.API.STREAM.LEADER.STEPDOWN.${name}`,
            (l) => l !== avoid);
          for (const c of await consumerInfos(name)) {
            if (!copies(c)) continue;
            leaders[`${name}/${c.name}`] = await this.lead(
              () => jsm.consumers.info(name, c.name),
              `$JS.API.CONSUMER.LEADER.STEPDOWN.${name}.${c.name}`,
              (l) => l !== avoid,
            );
          }
        }
        return leaders;
      }
      case "lead-on": {
        const [server, name] = args;
        const leader = await this.lead(() => jsm.streams.info(name), `$JS.API.STREAM.LEADER.STEPDOWN.${name}`,
          (l) => l === server);
        return { [name]: leader };
      }
      case "delete-consumers": {
        const deleted = {};
        for (const stream of CDC_STREAMS) {
          deleted[stream] = await consumersOf(stream);
          for (const name of deleted[stream]) await jsm.consumers.delete(stream, name);
        }
        return { deleted };
      }
      case "generation": {
        const { info } = await this.cut(jsm, this.kv.generations, this.model.gen + 1, null);
        const cuts = Object.fromEntries(Object.values(info).map((i) => [i.config.name, i.state.last_seq]));
        return { gen: this.model.gen, cuts };
      }
      case "prune": {
        // The generation comes first, so that a replica left behind by the
        // purge can seed across the hole.
        const stream = args[0];
        if (!CDC_STREAMS.includes(stream)) throw new Error(`not a CDC stream: ${stream}`);
        const cut = (await this.command(["generation"])).cuts[stream];
        await jsm.streams.purge(stream, { seq: cut + 1 });
        const after = await jsm.streams.info(stream);
        return { gen: this.model.gen, cut, first_seq: after.state.first_seq };
      }
      case "add-column": {
        const [table, name, sqliteType, pgType] = args;
        if (!pgType) throw new Error("add-column <table> <name> <SQLite type> <PostgreSQL type>");
        const column = [name, sqliteType, pgType];
        this.model.addColumn(table, column);
        this.save();
        await this.publishDescriptor(table);
        const rng = random(this.model.lsn);
        const rows = this.model.rows(table);
        for (const row of rows) {
          await this.change(table, "UPDATE", { ...row, [name]: addedValue(rng, column), v: this.model.stamp() });
        }
        return { columns: this.model.columnNames(table), backfilled: rows.length };
      }
      case "halt":
        this.halted = true;
        return { changes: this.changes ?? 0 };
      default:
        throw new Error(`unknown command ${verb}`);
    }
  }

  // Steps the leader of what `info` describes down through `subject` (at
  // most 20 times) until `wanted` holds for the leader elected; that leader.
  async lead(info, subject, wanted) {
    const leaderOf = async () => {
      for (let i = 0; i < 100; i++) {
        const leader = await info().then((x) => x.cluster?.leader, () => null);
        if (leader) return leader;
        await sleep(100);
      }
      return null;
    };
    let leader = await leaderOf();
    for (let i = 0; i < 20 && leader && !wanted(leader); i++) {
      await this.nc.request(subject, "", { timeout: 5000 }).catch(() => {});
      leader = await leaderOf();
    }
    if (!leader || !wanted(leader)) throw new Error(`${subject}: led by ${leader}`);
    return leader;
  }

  // The mutation processor: a durable consumer, so a restarted deployment
  // goes on where it stopped; a message is acknowledged once its change and
  // verdict are published.
  async serveMutations() {
    const jsm = await jetstreamManager(this.nc);
    await jsm.consumers.info("MUTATIONS", "processor").catch(() =>
      jsm.consumers.add("MUTATIONS", { durable_name: "processor", ack_policy: "explicit" }),
    );
    const consumer = await this.js.consumers.get("MUTATIONS", "processor");
    for (;;) {
      try {
        const messages = await consumer.consume({ max_messages: 64 });
        for await (const m of messages) await this.serial(() => this.answer(m));
      } catch (err) {
        if (this.stopping) return;
        say(`mutations: ${err.message} — consuming again`);
        await sleep(200);
      }
    }
  }

  // A mutation handed out again (its acknowledgement was lost with the
  // server) gets the verdict it was given, not a second judgement: judged
  // afresh, a write whose row the workload has since deleted would land twice.
  async answer(m) {
    const [, principal, table, op] = m.subject.split(".");
    const msgId = m.headers?.get("Nats-Msg-Id") ?? "";
    let verdict = msgId ? this.model.verdicts[msgId] : undefined;
    if (verdict) {
      say(`mutation ${msgId} (${op} ${table}): ${verdict.status} again`);
    } else {
      let payload = null;
      try {
        payload = decode(m.data);
      } catch {
        payload = null; // rejected below: no key
      }
      const tenants = principal === this.principal ? TENANTS : [];
      const decided = decide(this.model, tenants, table, op, payload);
      verdict = decided.verdict;
      if (decided.change) await this.change(...decided.change);
      if (msgId) this.model.verdicts[msgId] = verdict;
      say(`mutation ${msgId} (${op} ${table}): ${verdict.status}`);
    }
    if (msgId) {
      const subject = `mutation_ack.${principal}.${msgId}`;
      await persist(`verdict ${msgId}`, () => this.js.publish(subject, enc.encode(JSON.stringify(verdict)), { msgID: `verdict-${msgId}` }));
    }
    m.ack();
  }

  // The workload starts at the first heartbeat, when a client has synced.
  async workload(opts) {
    if (opts.workload <= 0) return;
    if (opts.start === "heartbeat") {
      const sub = this.nc.subscribe("$KV.live.>", { max: 1 });
      for await (const m of sub) say(`heartbeat on ${m.subject}: starting the workload`);
    }
    const rng = random(opts.seed);
    this.changes = 0;
    for (let n = 0; n < opts.workload && !this.stopping && !this.halted; n++) {
      await this.serial(async () => {
        const c = workloadChange(this.model, rng, n);
        if (!c) return;
        const event = await this.change(...c);
        this.changes += 1;
        say(`${event.operation} ${event.table} ${JSON.stringify(event.data)}`);
      });
      await sleep(opts.interval);
    }
    say(`workload done: ${this.changes} change(s)`);
    writeFileSync(join(this.dir, "workload-done"), "");
  }
}

async function run(url, dir, opts) {
  const nc = await connect({
    servers: url.split(","),
    noRandomize: true,
    name: "deployment",
    maxReconnectAttempts: -1,
    reconnectTimeWait: 100,
  });
  const d = new Deployment(nc, dir, opts.principal, opts.replicas);
  const stop = async () => {
    d.stopping = true;
    await d.queue;
    d.save();
    await nc.close().catch(() => {});
    process.exit(0);
  };
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
  await d.setup();
  d.save();
  d.serveMutations();
  d.takeCommands();
  writeFileSync(join(dir, "ready"), "");
  say(`ready on ${url}: tables ${Object.keys(TABLES).join(", ")}; tenants ${TENANTS.join(", ")} for ${opts.principal}`);
  await d.workload(opts);
}

const [mode, ...args] = process.argv.slice(2);
if (mode === "run" && args.length >= 2) {
  await run(args[0], args[1], options(args.slice(2)));
} else if (mode === "model" && args.length === 1) {
  const model = new Model(JSON.parse(readFileSync(join(args[0], "model.json"), "utf8")));
  process.stdout.write(JSON.stringify(model.snapshot()) + "\n");
} else {
  process.stderr.write("usage: node deployment.mjs run <nats url> <dir> [options] | model <dir>\n");
  process.exit(2);
}
