// INFO parsing, credentials text and the CONNECT line.
#include "nats/connect_json.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <limits>

#include "nats/nkeys.h"
#include "platform/base64.h"
#include "platform/json.h"

namespace qv::nats {
namespace {

// The JSON reader keeps the last of repeated keys; INFO must refuse them, so
// the top-level keys are listed from the raw text first.
bool hasRepeatedTopLevelKey(std::string_view text) {
  std::vector<std::string_view> keys;
  // Depth 1 is the inside of the outermost object. In {"a":{"a":1},"a":2} the inner "a" sits at
  // depth 2 and is passed over; the last one is the repeat that returns true.
  int depth = 0;
  // Tells keys from string values: set by the opening brace and by each top-level comma, cleared
  // once a key has been taken.
  bool expect_key = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      // Strings are skipped whole, so braces and commas inside them do not disturb the depth. A
      // backslash advances two characters, which keeps an escaped quote from ending the string.
      size_t start = i + 1;
      size_t j = start;
      while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
      if (depth == 1 && expect_key) {
        // A backslash as the last byte would take j one past the end, hence the min.
        std::string_view key = text.substr(start, std::min(j, text.size()) - start);
        for (auto k : keys) {
          if (k == key) return true;
        }
        keys.push_back(key);
        expect_key = false;
      }
      // Stops on the closing quote; the loop's own increment steps past it.
      i = j;
    } else if (c == '{' || c == '[') {
      ++depth;
      if (depth == 1 && c == '{') expect_key = true;
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == ',' && depth == 1) {
      expect_key = true;
    }
  }
  return false;
}

bool readText(const json::Value& v, std::optional<std::string>& out) {
  // Null counts as not given and leaves `out` unset. readBool and readInt, by contrast, refuse
  // null.
  if (v.isNull()) return true;
  if (!v.isString()) return false;
  out = v.asString();
  return true;
}

bool readBool(const json::Value& v, bool& out) {
  if (!v.isBool()) return false;
  out = v.asBool();
  return true;
}

// Accepts only values that fit T, leaving `out` untouched otherwise. For a uint16_t, -1 fails the
// lower check and 65536 the upper one.
template <class T>
bool readInt(const json::Value& v, T& out) {
  if (!v.isInt()) return false;
  int64_t x = v.asInt();
  if (x < static_cast<int64_t>(std::numeric_limits<T>::min())) return false;
  // Compared as unsigned so that the maximum of a uint64_t fits too. The x > 0 test is needed for
  // signed T: -5 would turn into a huge unsigned number and be refused.
  if (static_cast<uint64_t>(x) > static_cast<uint64_t>(std::numeric_limits<T>::max()) && x > 0) return false;
  out = static_cast<T>(x);
  return true;
}

// False makes parseServerInfo refuse the whole INFO.
bool readMember(ServerInfo& info, const std::string& key, const json::Value& v) {
  if (key == "server_id") return readText(v, info.server_id);
  if (key == "version") return readText(v, info.version);
  if (key == "host") return readText(v, info.host);
  if (key == "nonce") return readText(v, info.nonce);
  if (key == "client_ip") return readText(v, info.client_ip);
  if (key == "max_payload") return readInt(v, info.max_payload);
  if (key == "client_id") return readInt(v, info.client_id);
  if (key == "port") return readInt(v, info.port);
  if (key == "proto") return readInt(v, info.proto);
  if (key == "auth_required") return readBool(v, info.auth_required);
  if (key == "tls_required") return readBool(v, info.tls_required);
  if (key == "tls_available") return readBool(v, info.tls_available);
  if (key == "ldm") return readBool(v, info.ldm);
  if (key == "headers") return readBool(v, info.headers);
  // Only the type is checked; the value itself is derived from "version" in parseServerInfo.
  if (key == "parsed_version") return v.isObject();
  if (key == "connect_urls") {
    if (v.isNull()) return true;
    if (!v.isArray()) return false;
    std::vector<std::string> urls;
    for (const auto& e : v.asArray()) {
      if (!e.isString()) return false;
      urls.push_back(e.asString());
    }
    info.connect_urls = std::move(urls);
    return true;
  }
  // Unknown keys are accepted, so a server may send fields this client does not know.
  return true;
}

uint32_t versionPart(std::string_view s) {
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole part must be a number: "10" gives 10, while "4-beta", an empty part and 4294967296,
  // which overflows, all give 0.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return 0;
  return v;
}

std::string_view trimLine(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Writes the comma first, so an earlier member must already be in the object. The key goes in
// unescaped and must be plain text; the value is escaped.
void putText(std::string& out, std::string_view key, std::string_view value) {
  out.append(",\"").append(key).append("\":");
  json::writeString(out, value);
}

}  // namespace

ServerVersion ServerVersion::parse(const std::optional<std::string>& version) {
  ServerVersion v;
  if (!version) return v;
  std::string_view rest = *version;
  uint32_t* parts[3] = {&v.major, &v.minor, &v.update};
  for (int i = 0; i < 3; ++i) {
    size_t dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    *parts[i] = versionPart(part);
    if (dot == std::string_view::npos) break;
    rest = rest.substr(dot + 1);
  }
  return v;
}

Result<ServerInfo> parseServerInfo(std::string_view text) {
  auto value = json::parse(text);
  // The parse comes first, so the scan for repeated keys, which checks no syntax itself, sees only
  // valid JSON.
  if (!value || !value->isObject() || hasRepeatedTopLevelKey(text)) return unexpected(Error::InvalidProtocol);
  ServerInfo info;
  for (const auto& member : value->asObject()) {
    if (!readMember(info, member.key, member.value)) return unexpected(Error::InvalidProtocol);
  }
  // Done after the loop because "version" may stand anywhere among the members.
  info.parsed_version = ServerVersion::parse(info.version);
  return info;
}

// Returns the first non-blank line after the line containing the marker, trimmed, as a view into
// `text`; the caller must keep that text alive.
std::optional<std::string_view> findBlockValue(std::string_view text, std::string_view marker) {
  bool in_block = false;
  while (true) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!in_block) {
      if (line.find(marker) != std::string_view::npos) in_block = true;
    } else {
      std::string_view t = trimLine(line);
      // A dashed line before any value means the block is empty. The marker's own line never gets
      // here, as it only switches in_block on.
      if (t.substr(0, 3) == "---") return std::nullopt;
      if (!t.empty()) return t;
    }
    if (nl == std::string_view::npos) return std::nullopt;
    text.remove_prefix(nl + 1);
  }
}

// Both results are views into `text`, so they last only as long as it does.
Result<Credentials> parseCreds(std::string_view text) {
  auto jwt = findBlockValue(text, kUserJwtMarker);
  if (!jwt) return unexpected(Error::MissingUserJwt);
  auto seed = findBlockValue(text, kUserSeedMarker);
  if (!seed) return unexpected(Error::MissingNKeySeed);
  return Credentials{*jwt, *seed};
}

void wipeString(std::string& s) {
  // The whole allocation: a string that shrank keeps older bytes past its size.
  s.resize(s.capacity());
  // A plain memset on memory that is about to be dropped may be optimised away; this call is not.
  OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

Result<std::string> readCredsFile(const std::string& path) {
  constexpr size_t kMax = 1048576;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    if (errno == ENOENT || errno == ENOTDIR) return unexpected(Error::FileNotFound);
    if (errno == EACCES || errno == EPERM) return unexpected(Error::AccessDenied);
    return unexpected(Error::ReadFailed);
  }
  std::string text;
  // One byte over the limit, so that excess shows: 1048576 bytes are accepted, while a longer file
  // fills the buffer and gives FileTooBig. Allocating it all at once also avoids regrowth, which
  // would leave copies of the secret behind.
  text.resize(kMax + 1);
  size_t n = std::fread(text.data(), 1, text.size(), f);
  // Asked before fclose, after which the stream may no longer be used. A short count alone does
  // not tell end of file from a read error.
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed || n > kMax) {
    wipeString(text);
    return unexpected(failed ? Error::ReadFailed : Error::FileTooBig);
  }
  // Shrinking in place keeps the bytes in the same block, which the caller wipes.
  text.resize(n);
  return text;
}

// Works in four steps: choose the login, choose the JWT and seed, sign the server's nonce, then
// write the line. An error in any step returns before anything is written.
Result<std::string> buildConnect(const ConnectContext& ctx) {
  const ConnectionOptions& o = ctx.options;
  std::optional<std::string> user, pass, token;
  // Declared after the strings it refers to, so it is destroyed, and wipes them, while they still
  // exist.
  struct SecretsWiper {  // on every way out
    std::optional<std::string>& pass;
    std::optional<std::string>& token;
    ~SecretsWiper() {
      if (pass) wipeString(*pass);
      if (token) wipeString(*token);
    }
  } secrets_wiper{pass, token};
  // Credentials in the URL replace those in the options altogether. A user without a password is
  // taken as a token.
  if (ctx.url_user && ctx.url_password) {
    user = std::string(*ctx.url_user);
    pass = std::string(*ctx.url_password);
  } else if (ctx.url_user) {
    token = std::string(*ctx.url_user);
  } else {
    user = o.user;
    pass = o.password;
    if (o.token_handler) {
      token = o.token_handler();
    } else {
      token = o.token;
    }
    // The defaults apply only when the options gave neither token nor user, and a lone default
    // user is again a token.
    if (!token && !user && ctx.default_user) {
      if (ctx.default_password) {
        user = std::string(*ctx.default_user);
        pass = std::string(*ctx.default_password);
      } else {
        token = std::string(*ctx.default_user);
      }
    }
  }

  std::string file_text;  // wiped on every way out
  struct Wiper {
    std::string& s;
    ~Wiper() { wipeString(s); }
  } wiper{file_text};
  std::optional<std::string_view> jwt;
  std::optional<std::string_view> seed;
  // The first source present wins: credentials file, credentials text, JWT, then a bare seed.
  if (o.user_creds) {
    auto text = readCredsFile(*o.user_creds);
    if (!text) return unexpected(text.error());
    // Moved before parsing, because jwt and seed become views that are read until the end of the
    // function, while `text` ends with this block.
    file_text = std::move(*text);
    auto creds = parseCreds(file_text);
    if (!creds) return unexpected(creds.error());
    jwt = creds->jwt;
    seed = creds->seed;
  } else if (o.user_creds_content) {
    auto creds = parseCreds(*o.user_creds_content);
    if (!creds) return unexpected(creds.error());
    jwt = creds->jwt;
    seed = creds->seed;
  } else if (o.user_jwt) {
    jwt = *o.user_jwt;
    if (o.nkey_seed) seed = *o.nkey_seed;
    // A JWT needs something to sign the nonce with, either a seed or the callback.
    if (!seed && !o.nkey_sign_cb) return unexpected(Error::MissingNKeySeed);
  } else if (o.nkey_seed) {
    seed = *o.nkey_seed;
  }

  std::optional<std::string> nkey, sig;
  // Without a nonce there is nothing to sign: neither nkey nor sig is sent, though a JWT still is.
  if (ctx.info.nonce) {
    const std::string& nonce = *ctx.info.nonce;
    if (seed) {
      auto pair = nkeys::SeedKeyPair::fromSeed(*seed);
      if (!pair) return unexpected(pair.error());
      // With a JWT the public key is left out, since the token already names it.
      if (!jwt) nkey = pair->publicKeyText();
      auto signature = pair->sign(nonce);
      // Wiped before the signature is checked, so a failed signing clears the key as well.
      pair->wipe();
      if (!signature) return unexpected(Error::InvalidSeed);
      sig = platform::base64UrlEncode(
          std::string_view(reinterpret_cast<const char*>(signature->data()), signature->size()));
    } else if (o.nkey_sign_cb) {
      if (!jwt) {
        if (!o.nkey) return unexpected(Error::MissingNKey);
        nkey = *o.nkey;
      }
      auto signature = o.nkey_sign_cb(nonce);
      if (!signature) return unexpected(signature.error());
      sig = platform::base64UrlEncode(
          std::string_view(reinterpret_cast<const char*>(signature->data()), signature->size()));
    }
  }

  // The server reports missing responders in a message header, so this is asked for only when it
  // supports headers.
  bool no_responders = o.no_responders && ctx.info.headers;
  std::string_view name = o.name ? std::string_view(*o.name) : std::string_view("nats.tarn");
  // Room for the whole line first: growing it would free a copy of the
  // secrets already in it. Escaping makes a byte at most six.
  size_t room = 256;
  for (const auto& text : {std::optional<std::string_view>(name), std::optional<std::string_view>(user),
                           std::optional<std::string_view>(pass), std::optional<std::string_view>(token),
                           std::optional<std::string_view>(nkey), std::optional<std::string_view>(sig), jwt}) {
    // 16 covers the longest key: ,"auth_token": takes 14 characters and the value's quotes two
    // more. A 10-byte value thus reserves 76.
    if (text) room += 6 * text->size() + 16;
  }
  std::string out;
  out.reserve(room);
  out.append("CONNECT {\"verbose\":");
  out.append(o.verbose ? "true" : "false");
  out.append(",\"pedantic\":false,\"headers\":true,\"no_responders\":");
  out.append(no_responders ? "true" : "false");
  putText(out, "name", name);
  out.append(",\"lang\":\"tarn\",\"version\":\"0.0.0\",\"protocol\":1");
  if (user) putText(out, "user", *user);
  if (pass) putText(out, "pass", *pass);
  if (token) putText(out, "auth_token", *token);
  if (nkey) putText(out, "nkey", *nkey);
  if (sig) putText(out, "sig", *sig);
  if (jwt) putText(out, "jwt", *jwt);
  // The PING goes out with CONNECT so that the server's answer, PONG or an error, shows whether
  // the login was accepted.
  out.append("}\r\nPING\r\n");
  // The line holds the secrets in clear and neither wiper covers it; clearing it is left to the
  // caller.
  return out;
}

}  // namespace qv::nats
