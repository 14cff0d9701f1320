// Plays the server side for the tail and schema tests with the official
// JavaScript client: buckets and descriptors, CDC streams and their events
// (bodies encoded by @msgpack/msgpack), consumer look-ups and faults.
// Usage:
//   node tails_peer.mjs <url> <ops.json>
// ops.json: an array of operations, run in order:
//   {"op":"bucket","name":b}                      creates a key-value bucket
//   {"op":"put","bucket":b,"key":k,"value":v}     puts the text v
//   {"op":"delete","bucket":b,"key":k}            puts a delete marker
//   {"op":"stream","name":s,"subjects":[...]}     creates a stream; with
//     "max_msgs":n it keeps only the newest n messages
//   {"op":"delete-stream","name":s}
//   {"op":"publish","subject":x,"bodies":[...]}   one message per body;
//                                                 answers the stream sequences
//   {"op":"consumer","stream":s,"name":c}         answers the consumer's info
//   {"op":"consumers","stream":s}                 answers the consumer names
//   {"op":"delete-consumer","stream":s,"name":c}
//   {"op":"purge","stream":s,"keep_from":n}       drops every message below n
// Prints {"results":[<answer of each operation, null when it has none>]}.
import { readFileSync } from "node:fs";
import { encode } from "@msgpack/msgpack";
import { connect } from "@nats-io/transport-node";
import { jetstream, jetstreamManager } from "@nats-io/jetstream";
import { Kvm } from "@nats-io/kv";

const [url, opsPath] = process.argv.slice(2);
const ops = JSON.parse(readFileSync(opsPath, "utf8"));
const nc = await connect({ servers: url });
try {
  const js = jetstream(nc);
  const jsm = await jetstreamManager(nc);
  const kvm = new Kvm(nc);
  const results = [];
  for (const o of ops) {
    switch (o.op) {
      case "bucket":
        await kvm.create(o.name, { history: 5 });
        results.push(null);
        break;
      case "put":
        results.push(await (await kvm.open(o.bucket)).put(o.key, o.value));
        break;
      case "delete":
        await (await kvm.open(o.bucket)).delete(o.key);
        results.push(null);
        break;
      case "stream":
        await jsm.streams.add({
          name: o.name,
          subjects: o.subjects,
          ...(o.max_msgs === undefined ? {} : { max_msgs: o.max_msgs }),
        });
        results.push(null);
        break;
      case "delete-stream":
        await jsm.streams.delete(o.name);
        results.push(null);
        break;
      case "publish": {
        const seqs = [];
        for (const body of o.bodies) seqs.push((await js.publish(o.subject, encode(body))).seq);
        results.push(seqs);
        break;
      }
      case "consumer":
        results.push(await jsm.consumers.info(o.stream, o.name));
        break;
      case "consumers": {
        const names = [];
        for await (const ci of jsm.consumers.list(o.stream)) names.push(ci.name);
        results.push(names);
        break;
      }
      case "delete-consumer":
        await jsm.consumers.delete(o.stream, o.name);
        results.push(null);
        break;
      case "purge":
        results.push(await jsm.streams.purge(o.stream, { seq: o.keep_from }));
        break;
      default:
        throw new Error(`unknown op ${o.op}`);
    }
  }
  process.stdout.write(JSON.stringify({ results }) + "\n");
} finally {
  await nc.close();
}
