// A stand-in for the hollet service: redeems invite codes (/enroll) and renews
// credentials (/renew), minting real user JWTs signed by an account key, and
// checking renewal signatures with @nats-io/nkeys.
//
// Usage: node fake_hollet.mjs <state dir> [<cert.pem> <key.pem>]
// It listens on 127.0.0.1 with plain HTTP, and with HTTPS when a certificate is
// given, then writes into the state dir:
//   trust.json    {"operator_jwt", "account_pub", "account_jwt", "system_pub",
//                 "system_jwt"} for a nats-server (the account may use
//                 JetStream where the server offers it)
//   ports.json    {"http": port, "https": port or 0} (written last: the hollet is ready)
//   requests.log  one JSON line per request received: {"scheme", "url"}
//
// A path "/s/<scenario>/..." picks a behaviour; without one the hollet behaves
// normally: a code "inv-<name>" redeems once, for principal <name>; a renewal
// with a good signature and a timestamp within 60 s of its clock gets a fresh
// JWT, a stale timestamp gets 401 {"server_time"}, a bad signature 401.
// "/s/ttl<n>/" behaves normally but mints JWTs that live n seconds.
import { appendFileSync, renameSync, writeFileSync, readFileSync } from "node:fs";
import http from "node:http";
import https from "node:https";
import { join } from "node:path";
import { createAccount, createOperator, fromPublic } from "@nats-io/nkeys";
import { encodeAccount, encodeOperator, encodeUser } from "@nats-io/jwt";

const [stateDir, certFile, keyFile] = process.argv.slice(2);
if (!stateDir) {
  process.stderr.write("usage: fake_hollet.mjs <state dir> [<cert.pem> <key.pem>]\n");
  process.exit(2);
}

const operator = createOperator();
const account = createAccount();
const accountPub = account.getPublicKey();
const operatorJwt = await encodeOperator("qv-test-operator", operator);
const accountJwt = await encodeAccount("qv-test-account", account,
  { limits: { subs: -1, data: -1, payload: -1, imports: -1, exports: -1, wildcards: true, conn: -1, leaf: -1,
    mem_storage: -1, disk_storage: -1, streams: -1, consumer: -1 } },
  { signer: operator });
// The system account a server needs before it offers JetStream in operator mode.
const system = createAccount();
const systemJwt = await encodeAccount("SYS", system, {}, { signer: operator });
writeFileSync(join(stateDir, "trust.json"),
  JSON.stringify({ operator_jwt: operatorJwt, account_pub: accountPub, account_jwt: accountJwt,
    system_pub: system.getPublicKey(), system_jwt: systemJwt }));

const usedCodes = new Set();
const principals = new Map(); // user public key -> principal
const enc = new TextEncoder();
const b64url = (s) => Buffer.from(s).toString("base64url");
const now = () => Math.floor(Date.now() / 1000);
let ports = { http: 0, https: 0 };

// A real user JWT for `pub`, signed by the account key. Each one differs (by
// its expiry) even when minted in the same second.
let minted = 0;
function mintUser(name, pub) {
  return encodeUser(name, pub, account, {}, { exp: now() + 3600 + ++minted });
}

// A JWT that lives `seconds` from now, iat included.
function mintShort(name, pub, seconds) {
  return craftUser(name, pub, { iat: now(), exp: now() + seconds });
}

// A JWT written by hand, for claims the library above always sets (iat).
function craftUser(name, pub, claims) {
  const header = b64url(JSON.stringify({ typ: "JWT", alg: "ed25519-nkey" }));
  const body = b64url(JSON.stringify({
    jti: "qv" + Math.random().toString(36).slice(2), iss: accountPub, name, sub: pub,
    nats: { pub: {}, sub: {}, subs: -1, data: -1, payload: -1, type: "user", version: 2 },
    ...claims,
  }));
  const sig = Buffer.from(account.sign(enc.encode(`${header}.${body}`))).toString("base64url");
  return `${header}.${body}.${sig}`;
}

const deployment = { nats_url: "nats://127.0.0.1:4222", grammar_hash: "848d9fc8", js_domain: "hub" };

function send(res, status, body, headers = {}) {
  const text = typeof body === "string" ? body : JSON.stringify(body);
  res.writeHead(status, { "content-type": "application/json", ...headers });
  res.end(text);
}

async function issue(endpoint, params, scenario) {
  const pub = params.get("user_pubkey") || "";
  try {
    if (!pub.startsWith("U")) throw new Error("not a user key");
    fromPublic(pub);
  } catch {
    return [400, { error: "bad user_pubkey" }];
  }
  if (endpoint === "enroll") {
    const code = params.get("code") || "";
    if (!code.startsWith("inv-") || usedCodes.has(code)) return [401, { error: "invalid code" }];
    usedCodes.add(code);
    principals.set(pub, code.slice(4));
    return [200, null, code.slice(4), pub];
  }
  // renew
  const ts = params.get("ts") || "";
  const sig = Buffer.from(params.get("sig") || "", "base64url");
  let good = false;
  try {
    good = /^-?(0|[1-9][0-9]*)$/.test(ts) &&
      fromPublic(pub).verify(enc.encode(`quorvane-renew:${pub}:${ts}`), new Uint8Array(sig));
  } catch { good = false; }
  if (!good) return [401, { error: "bad signature" }];
  if (Math.abs(Number(ts) - now()) > 60) return [401, { error: "stale", server_time: now() }];
  return [200, null, principals.get(pub) || "renewed-user", pub];
}

async function handle(req, res, scheme) {
  res.on("error", () => {});
  req.socket.on("error", () => {});
  appendFileSync(join(stateDir, "requests.log"), JSON.stringify({ scheme, url: req.url }) + "\n");
  // Not new URL(req.url, base): a path "//renew" would read as a host name.
  const url = new URL("http://hollet" + req.url);
  const parts = url.pathname.split("/").filter((p) => p);
  let scenario = "";
  if (parts[0] === "s" && parts.length >= 2) {
    scenario = parts[1];
    parts.splice(0, 2);
  }
  const endpoint = parts[parts.length - 1];
  const rest = "/" + parts.join("/") + url.search;
  const pub = url.searchParams.get("user_pubkey") || "";
  const jwt = () => mintUser("someone", pub);
  switch (scenario) {
    case "stall": return; // never answers
    case "status500": return send(res, 500, "\r\n\n " + "E".repeat(300) + " \n\r\n");
    case "status502": return send(res, 502, "B".repeat(500));
    case "status401long": return send(res, 401, "R".repeat(1000));
    case "status403": return send(res, 403, "forbidden");
    case "status404": return send(res, 404, "not found");
    case "notjson": return send(res, 200, "<html>hello</html>");
    case "array": return send(res, 200, "[1,2]");
    case "nojwt": return send(res, 200, { principal: "p" });
    case "noprincipal": return send(res, 200, { jwt: await jwt() });
    case "minimal": return send(res, 200, { jwt: await jwt() });
    case "clockahead":
      return send(res, 200, { jwt: craftUser("ahead", pub, { iat: now() + 100, exp: now() + 3700 }),
        principal: "ahead" });
    case "noiat": return send(res, 200, { jwt: craftUser("noiat", pub, { exp: now() + 3600 }), principal: "noiat" });
    case "always401": return send(res, 401, { error: "stale", server_time: now() });
    case "401nots": return send(res, 401, { error: "stale", server_time: "soon" });
    case "purge": return send(res, 403, { purge: true });
    case "nopurge": return send(res, 403, { purge: false });
    case "403text": return send(res, 403, "revoked");
    case "big": { // no content-length: the cap must stop the transfer
      res.writeHead(200, { "content-type": "application/json" });
      const chunk = " ".repeat(65536);
      for (let i = 0; i < 17; i++) res.write(chunk);
      return res.end();
    }
    case "bigcl": return send(res, 200, " ".repeat(2 * 1048576));
    case "exactcap": {
      const doc = JSON.stringify({ jwt: await jwt(), principal: "exact" });
      return send(res, 200, doc + " ".repeat(1048576 - Buffer.byteLength(doc)));
    }
    case "tohttp":
      return send(res, 302, "", { location: `http://127.0.0.1:${ports.http}${rest}` });
    case "tohttps":
      return send(res, 302, "", { location: `https://127.0.0.1:${ports.https}${rest}` });
    case "relative": return send(res, 307, "", { location: rest });
    case "loop": return send(res, 302, "", { location: req.url });
    default: break;
  }
  if (endpoint !== "enroll" && endpoint !== "renew") return send(res, 404, { error: "no such endpoint" });
  const [status, body, name, userPub] = await issue(endpoint, url.searchParams, scenario);
  if (status !== 200) return send(res, status, body);
  // "/s/ttl<n>/...": the normal exchange with a JWT living n seconds.
  const ttl = /^ttl([0-9]+)$/.exec(scenario);
  const minted = ttl ? mintShort(name, userPub, Number(ttl[1])) : await mintUser(name, userPub);
  return send(res, 200, { jwt: minted, principal: name, ...deployment });
}

const serve = (scheme) => (req, res) => handle(req, res, scheme).catch((e) => {
  process.stderr.write(`fake hollet: ${e.stack}\n`);
  if (!res.headersSent) send(res, 500, { error: String(e) });
});

const listen = (server) => new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server.address().port)));
const servers = [http.createServer(serve("http"))];
ports.http = await listen(servers[0]);
if (certFile) {
  const tls = https.createServer({ cert: readFileSync(certFile), key: readFileSync(keyFile) }, serve("https"));
  tls.on("tlsClientError", () => {});
  servers.push(tls);
  ports.https = await listen(tls);
}
const portsFile = join(stateDir, "ports.json");
writeFileSync(portsFile + ".tmp", JSON.stringify(ports));
renameSync(portsFile + ".tmp", portsFile);

process.on("SIGTERM", () => process.exit(0));
