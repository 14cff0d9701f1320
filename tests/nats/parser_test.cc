/*
 * Drives the protocol parser with byte streams and compares the handler calls it makes, recorded
 * as lines of text. One parser and one handler live through a stream, so state carried between
 * calls is what the cutting tests exercise: a stream must give the same trace however it is split.
 * Further tests fix the error for each malformed line, the loose forms that are accepted, the size
 * cap, the effect of a reset and the grouping of messages into runs.
 */
#include "nats/parser.h"

#include <gtest/gtest.h>

#include <random>

namespace qv::nats {
namespace {

// Records every handler call as one line of text.
struct RecordingHandler : ParserHandler {
  std::vector<std::string> trace;
  // When set, a ping fails with this error after it was recorded, so the trace shows that the call
  // took place.
  std::optional<Error> fail_ping;
  Result<void> processInfo(std::string_view text) override {
    trace.push_back("INFO " + std::string(text));
    return {};
  }
  Result<void> processMsg(MessagePtr m) override {
    // Everything is copied into text, as the message is owned by this call and released at its
    // end. An absent reply prints as "-"; empty headers and a zero status are left out.
    std::string line = "MSG " + m->subject + " " + std::to_string(m->sid) + " reply=" + (m->reply ? *m->reply : "-");
    if (auto raw = m->rawHeaders(); raw && !raw->empty()) line += " hdr=[" + std::string(*raw) + "]";
    if (m->status_code) line += " status=" + std::to_string(m->status_code);
    line += " data=[" + std::string(m->data()) + "]";
    trace.push_back(line);
    return {};
  }
  Result<void> processPing() override {
    trace.push_back("PING");
    if (fail_ping) return unexpected(*fail_ping);
    return {};
  }
  Result<void> processPong() override {
    trace.push_back("PONG");
    return {};
  }
  Result<void> processOK() override {
    trace.push_back("OK");
    return {};
  }
  Result<void> processErr(std::string_view text) override {
    trace.push_back("ERR " + std::string(text));
    return {};
  }
};

std::string fixture() {
  std::string info = "{\"server_id\":\"x\",\"max_payload\":1048576,\"connect_urls\":[";
  // 400 addresses make this line more than 6000 bytes long, so random cuts fall inside one
  // argument line many times.
  for (int i = 0; i < 400; ++i) info += (i ? "," : "") + std::string("\"10.0.0.") + std::to_string(i % 250) + ":4222\"";
  info += "]}";
  std::string hdr = "NATS/1.0 503\r\n\r\n";
  std::string hdr2 = "NATS/1.0\r\nA: 1\r\n\r\n";
  // Mixes letter cases, bare LF and CR LF endings. The status message has equal header and total
  // sizes, 16 and 16, hence no payload; the next has 18 and 20, leaving two bytes for "hi". The
  // payload of "bin" is nothing but line ends and can be read only by its count.
  return "INFO " + info + "\r\n" + "MSG foo 7 5\r\nhello\r\n" + "MSG foo.bar 8 _INBOX.r 11\r\nhello world\r\n" +
         "HMSG st 9 " + std::to_string(hdr.size()) + " " + std::to_string(hdr.size()) + "\r\n" + hdr + "\r\n" +
         "HMSG h 10 rep " + std::to_string(hdr2.size()) + " " + std::to_string(hdr2.size() + 2) + "\r\n" + hdr2 +
         "hi\r\n" + "MSG empty 11 0\r\n\r\n" + "ping\r\n" + "PiNg\n" + "PONG\r\n" + "+OK\r\n" +
         "MSG bin 12 6\r\n\r\n\r\n\r\n\r\n" + "-ERR 'Authorization Violation'\r\n" + "PING\r\n";
}

// Cuts are ascending offsets: {3, 10} feeds bytes 0 to 2, 3 to 9, then the rest. All pieces go to
// the same parser, which must carry a half-read operation over from one call to the next.
std::vector<std::string> parseIn(const std::string& stream, const std::vector<size_t>& cuts) {
  Parser parser;
  RecordingHandler handler;
  size_t start = 0;
  for (size_t cut : cuts) {
    EXPECT_TRUE(parser.parse(handler, std::string_view(stream).substr(start, cut - start)));
    start = cut;
  }
  EXPECT_TRUE(parser.parse(handler, std::string_view(stream).substr(start)));
  // Back at the start state, so nothing is left half read.
  EXPECT_EQ(parser.state(), ParserState::OP_START);
  return handler.trace;
}

TEST(Parser, FixtureGivesTheSameTraceHoweverItIsCut) {
  const std::string stream = fixture();
  const auto whole = parseIn(stream, {});
  // The uncut trace is checked entry by entry first, because it then serves as the reference;
  // comparing cut runs with an unchecked one could agree on a wrong result.
  ASSERT_EQ(whole.size(), 13u);
  EXPECT_EQ(whole[0].substr(0, 30), "INFO {\"server_id\":\"x\",\"max_pay");
  EXPECT_EQ(whole[0].back(), '}');  // no CR
  EXPECT_EQ(whole[1], "MSG foo 7 reply=- data=[hello]");
  EXPECT_EQ(whole[2], "MSG foo.bar 8 reply=_INBOX.r data=[hello world]");
  EXPECT_EQ(whole[3], "MSG st 9 reply=- hdr=[NATS/1.0 503\r\n\r\n] status=503 data=[]");
  EXPECT_EQ(whole[4], "MSG h 10 reply=rep hdr=[NATS/1.0\r\nA: 1\r\n\r\n] data=[hi]");
  EXPECT_EQ(whole[5], "MSG empty 11 reply=- data=[]");
  EXPECT_EQ(whole[6], "PING");
  EXPECT_EQ(whole[7], "PING");
  EXPECT_EQ(whole[8], "PONG");
  EXPECT_EQ(whole[9], "OK");
  EXPECT_EQ(whole[10], "MSG bin 12 reply=- data=[\r\n\r\n\r\n]");
  EXPECT_EQ(whole[11], "ERR 'Authorization Violation'");
  EXPECT_EQ(whole[12], "PING");

  // Two pieces with every possible boundary, including those inside a CR LF, a number or a header
  // block.
  for (size_t cut = 1; cut < stream.size(); ++cut) {
    ASSERT_EQ(parseIn(stream, {cut}), whole) << "cut at " << cut;
  }
  // Then one byte per call.
  std::vector<size_t> every;
  for (size_t i = 1; i < stream.size(); ++i) every.push_back(i);
  ASSERT_EQ(parseIn(stream, every), whole);
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(42);
  for (int round = 0; round < 300; ++round) {
    std::vector<size_t> cuts;
    size_t pos = 0;
    while (true) {
      pos += std::uniform_int_distribution<size_t>(1, 64)(rng);
      // Stopping here keeps the cuts inside the stream, so the last piece is not empty.
      if (pos >= stream.size()) break;
      cuts.push_back(pos);
    }
    ASSERT_EQ(parseIn(stream, cuts), whole) << "round " << round;
  }
}

TEST(Parser, ErrorTable) {
  struct Case {
    std::string input;
    Error error;
  };
  // Too few arguments, tabs as separators and a header size above the total (20 of 10) are
  // protocol errors. Numbers have two errors of their own: stray characters, including an
  // underscore at either end, and values outside the range, such as 2^64 or -1.
  std::vector<Case> cases = {
      {"\r\n", Error::InvalidProtocol},
      {"\n", Error::InvalidProtocol},
      {" PING\r\n", Error::InvalidProtocol},
      {"XYZ\r\n", Error::InvalidProtocol},
      {"-ERR\r\n", Error::InvalidProtocol},
      {"INFO\r\n", Error::InvalidProtocol},
      {"PUNG\r\n", Error::InvalidProtocol},
      {"+OX\r\n", Error::InvalidProtocol},
      {"MSG foo\r\n", Error::InvalidProtocol},
      {"MSG foo 7\r\n", Error::InvalidProtocol},
      {"HMSG foo 7 1\r\n", Error::InvalidProtocol},
      {"HMSG foo 7 20 10\r\n", Error::InvalidProtocol},
      {"MSG\tfoo\t7\t5\r\n", Error::InvalidProtocol},
      {"MSG foo x 5\r\n", Error::InvalidCharacter},
      {"MSG foo 7 _5\r\n", Error::InvalidCharacter},
      {"MSG foo 7 5_\r\n", Error::InvalidCharacter},
      {"MSG foo 18446744073709551616 5\r\n", Error::Overflow},
      {"MSG foo -1 5\r\n", Error::Overflow},
      {"MSG foo 7 99999999999999999999999\r\n", Error::Overflow},
      // An announced size no server sends is refused before any allocation.
      {"MSG a 1 999999999999\r\n", Error::InvalidProtocol},
  };
  for (const auto& c : cases) {
    Parser parser;
    RecordingHandler handler;
    auto r = parser.parse(handler, c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error(), c.error) << c.input;
    // The fault is found before a message is complete, so no handler call may have been made.
    EXPECT_TRUE(handler.trace.empty()) << c.input;
  }
}

TEST(Parser, AcceptedOddities) {
  // Signs and inner underscores are accepted in numbers: "-0" is 0 and "1_0" is 10. Words after
  // the size are ignored. "PINGPONG" counts as one ping, because the rest of its line is skipped
  // up to the LF.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"MSG foo +7 0\r\n\r\n", "MSG foo 7 reply=- data=[]"},
      {"MSG foo -0 1_0\r\n0123456789\r\n", "MSG foo 0 reply=- data=[0123456789]"},
      {"MSG foo 7 bar 5 extra\r\nhello\r\n", "MSG foo 7 reply=bar data=[hello]"},
      {"msg   foo   7   2  \r\nhi\r\n", "MSG foo 7 reply=- data=[hi]"},
      {"PINGPONG\n", "PING"},
      {"pong whatever\r\n", "PONG"},
      {"+ok\n", "OK"},
      {"-err \t 'x'\r\n", "ERR 'x'"},
      {"INFO  {}\n", "INFO {}"},
  };
  for (const auto& [input, expected] : cases) {
    Parser parser;
    RecordingHandler handler;
    ASSERT_TRUE(parser.parse(handler, input)) << input;
    ASSERT_EQ(handler.trace.size(), 1u) << input;
    EXPECT_EQ(handler.trace[0], expected);
  }
}

// Found by fuzzing: a CR inside an argument line cost the line a byte when
// the line came whole, and the CR itself when it was cut.
TEST(Parser, CarriageReturnInsideALineIsKeptHoweverItIsCut) {
  // Just the one CR directly before the LF belongs to the line end: of the two that close the -ERR
  // line, the first stays in the text.
  const std::string stream = "INFO {\"a\":\r1}\r\n-ERR 'x\r\ry'\r\r\nMSG a\rb 7 1\r\nz\r\n";
  const std::vector<std::string> want = {"INFO {\"a\":\r1}", "ERR 'x\r\ry'\r", "MSG a\rb 7 reply=- data=[z]"};
  EXPECT_EQ(parseIn(stream, {}), want);
  for (size_t cut = 1; cut < stream.size(); ++cut) ASSERT_EQ(parseIn(stream, {cut}), want) << "cut at " << cut;
  std::vector<size_t> every;
  for (size_t i = 1; i < stream.size(); ++i) every.push_back(i);
  EXPECT_EQ(parseIn(stream, every), want);
}

// The cap is one fixed size, not narrowed to the server's max_payload (see
// LargeMessage.StoredUnderALargerLimitIsDelivered).
TEST(Parser, SizeCapIsFixed) {
  Parser parser;
  RecordingHandler handler;
  const std::string cap = std::to_string(Parser::kMaxMessageSize);
  ASSERT_TRUE(parser.parse(handler, "MSG a 1 " + cap + "\r\n"));
  // A message of exactly the cap is accepted and its payload awaited; one byte more is refused
  // below, after a reset takes the parser out of the payload state.
  EXPECT_EQ(parser.state(), ParserState::MSG_PAYLOAD);
  parser.reset();
  EXPECT_EQ(parser.parse(handler, "HMSG a 1 0 " + std::to_string(Parser::kMaxMessageSize + 1) + "\r\n").error(),
            Error::InvalidProtocol);
}

TEST(Parser, HandlerErrorsEndParseAndResetStartsClean) {
  Parser parser;
  RecordingHandler handler;
  handler.fail_ping = Error::Closed;
  // The PONG behind the failing ping must not be handled, since the error ends the call.
  EXPECT_EQ(parser.parse(handler, "PING\r\nPONG\r\n").error(), Error::Closed);
  EXPECT_EQ(handler.trace, std::vector<std::string>{"PING"});

  handler.fail_ping.reset();
  handler.trace.clear();
  parser.reset();
  ASSERT_TRUE(parser.parse(handler, "MSG half 1 10\r\nabc"));  // a half-read message
  // Without this reset, the next line would be taken as the seven payload bytes still owed.
  parser.reset();
  ASSERT_TRUE(parser.parse(handler, "MSG full 2 2\r\nok\r\nINFO {\"a\":"));
  parser.reset();  // also drops a half-read argument line
  ASSERT_TRUE(parser.parse(handler, "PONG\r\n"));
  EXPECT_EQ(handler.trace, (std::vector<std::string>{"MSG full 2 reply=- data=[ok]", "PONG"}));
}

// Records runs of messages as "RUN <count>" and every other operation.
struct RunHandler : RecordingHandler {
  // Takes a whole run at once, in place of the one-by-one delivery that the base recorder sees
  // through processMsg.
  Result<void> processMsgs(std::span<MessagePtr> messages) override {
    trace.push_back("RUN " + std::to_string(messages.size()));
    return {};
  }
};

TEST(Parser, MessagesGoOverInRunsThatNoOtherOperationOvertakes) {
  std::string msgs;
  for (int i = 0; i < 70; ++i) msgs += "MSG s 1 1\r\nx\r\n";
  Parser parser;
  RunHandler handler;
  // 70 messages exceed one run, so they arrive as 64 and 6. A run is also closed before another
  // operation and at the end of the input: the message before the half-read one is handed over in
  // this call, the half-read one in the next, as separate runs of 1.
  ASSERT_TRUE(parser.parse(handler, msgs + "PONG\r\nMSG s 1 1\r\nx\r\n+OK\r\nMSG s 1 1\r\nx\r\nMSG s 1 1\r\n"));
  ASSERT_TRUE(parser.parse(handler, "y\r\n-ERR 'x'\r\nMSG s 1 1\r\nz\r\n"));
  EXPECT_EQ(handler.trace, (std::vector<std::string>{"RUN 64", "RUN 6", "PONG", "RUN 1", "OK", "RUN 1", "RUN 1",
                                                     "ERR 'x'", "RUN 1"}));
  // The messages before a fault are still handed over.
  handler.trace.clear();
  EXPECT_EQ(parser.parse(handler, "MSG s 1 1\r\nx\r\nMSG s 1 1\r\nx\r\nBAD\r\n").error(), Error::InvalidProtocol);
  EXPECT_EQ(handler.trace, std::vector<std::string>{"RUN 2"});
}

}  // namespace
}  // namespace qv::nats
