// Fuzzes the NATS protocol parser with a server's byte stream. Input: the
// first byte seeds the chunk sizes, the rest is the stream. The stream is
// parsed whole, one byte at a time and in seeded chunks; the three handler
// traces (ending with the error, if any) must be the same. INFO texts also go
// through the INFO reader and its peer URLs into a server pool, as the
// connection does with them; messages through what JetStream reads of them
// (acknowledgement subject, key-value operation, pull status).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_util.h"
#include "jetstream/ack.h"
#include "jetstream/kv.h"
#include "jetstream/pull_state.h"
#include "nats/connect_json.h"
#include "nats/parser.h"
#include "nats/server_pool.h"

namespace {

using qv::nats::Error;
using qv::nats::MessagePtr;
using qv::nats::Result;

struct TraceHandler : qv::nats::ParserHandler {
  std::vector<std::string> trace;

  Result<void> processInfo(std::string_view text) override {
    std::string line = "INFO " + std::string(text);
    auto info = qv::nats::parseServerInfo(text);
    if (!info) {
      line += " -> " + std::string(qv::nats::errorName(info.error()));
    } else if (info->connect_urls) {
      qv::nats::ServerPool pool;
      for (const std::string& url : *info->connect_urls) (void)pool.addServer(url, true);
      line += " -> pool " + std::to_string(pool.getSize());
    }
    trace.push_back(std::move(line));
    return {};
  }
  Result<void> processMsg(MessagePtr m) override {
    std::string line = "MSG " + m->subject + " " + std::to_string(m->sid);
    line += m->reply ? " reply=" + *m->reply : " noreply";
    if (auto raw = m->rawHeaders()) line += " raw=[" + std::string(*raw) + "]";
    line += " status=" + std::to_string(m->status_code);
    for (const auto& h : m->headers()) {
      line += " h[" + h.name + "]";
      for (const auto& v : h.values) line += "=[" + v + "]";
    }
    line += " data=[" + std::string(m->data()) + "]";
    qv::jetstream::MsgMetadata meta;
    if (m->reply && qv::jetstream::parseAckSubject(*m->reply, meta)) line += " acked-from=" + meta.stream;
    line += " kv=" + std::to_string(qv::jetstream::entryOperation(*m).has_value());
    line += " gone=" +
            std::to_string(qv::jetstream::consumerGone({m->status_code, m->subject, m->headerGet("Description")}));
    trace.push_back(std::move(line));
    return {};
  }
  Result<void> processPing() override { return note("PING"); }
  Result<void> processPong() override { return note("PONG"); }
  Result<void> processOK() override { return note("OK"); }
  Result<void> processErr(std::string_view text) override { return note("ERR " + std::string(text)); }

  Result<void> note(std::string line) {
    trace.push_back(std::move(line));
    return {};
  }
};

// Feeds the stream in the given chunk sizes (the last chunk takes the rest)
// and returns the trace, closed by the error or the final state.
std::vector<std::string> run(qv::nats::Parser& parser, std::string_view stream, qv::fuzz::Chunker chunks) {
  TraceHandler handler;
  size_t pos = 0;
  do {
    size_t n = std::min(chunks.next(), stream.size() - pos);
    auto r = parser.parse(handler, stream.substr(pos, n));
    pos += n;
    if (!r) {
      handler.trace.push_back("error " + std::string(qv::nats::errorName(r.error())));
      return handler.trace;
    }
  } while (pos < stream.size());
  handler.trace.push_back("state " + std::to_string(static_cast<int>(parser.state())));
  return handler.trace;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  qv::nats::Parser parser;
  const auto whole = run(parser, stream, qv::fuzz::Chunker::whole());
  parser.reset();
  if (run(parser, stream, qv::fuzz::Chunker::fixed(1)) != whole) __builtin_trap();
  parser.reset();
  if (run(parser, stream, qv::fuzz::Chunker::seeded(data[0])) != whole) __builtin_trap();
  // Whatever the stream left behind, a reset parser reads a fresh stream.
  parser.reset();
  TraceHandler fresh;
  if (!parser.parse(fresh, "PING\r\n") || fresh.trace != std::vector<std::string>{"PING"}) __builtin_trap();
  return 0;
}
