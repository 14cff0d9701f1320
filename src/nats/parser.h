// The protocol parser: walks the server's byte stream through a state machine,
// recognises INFO, MSG, HMSG, PING, PONG, +OK and -ERR and hands each complete
// operation to a ParserHandler (the connection). Operations may be cut anywhere
// by chunk boundaries; the result never depends on how the stream was cut.
//
// Ownership: messages come from the parser's own pool and pass to
// processMsgs, a run at a time; argument texts given to handlers are borrowed
// for the call.
// Threads: only the connection's reader task calls parse(); reset() runs while
// no reader exists.
// Errors: InvalidProtocol (unexpected byte, missing token, header size above
// total size, a total size above kMaxMessageSize), InvalidCharacter and
// Overflow (numbers), OutOfMemory, Canceled (pool lock), and whatever a handler
// returns. After an error, parse() is not called again until reset().
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "nats/errors.h"
#include "nats/message.h"

namespace qv::nats {

// The connection's side of the parser.
class ParserHandler {
 public:
  virtual ~ParserHandler() = default;
  virtual Result<void> processInfo(std::string_view text) = 0;
  virtual Result<void> processMsg(MessagePtr message) = 0;
  // Messages completed one after another, with no other operation between
  // them, in stream order; the span's messages are consumed. By default
  // each goes to processMsg.
  virtual Result<void> processMsgs(std::span<MessagePtr> messages) {
    for (MessagePtr& m : messages) {
      if (auto r = processMsg(std::move(m)); !r) return r;
    }
    return {};
  }
  virtual Result<void> processPing() = 0;
  virtual Result<void> processPong() = 0;
  virtual Result<void> processOK() = 0;
  virtual Result<void> processErr(std::string_view text) = 0;
};

enum class ParserState : uint8_t {
  OP_START,
  OP_PLUS,
  OP_PLUS_O,
  OP_PLUS_OK,
  OP_MINUS,
  OP_MINUS_E,
  OP_MINUS_ER,
  OP_MINUS_ERR,
  OP_MINUS_ERR_SPC,
  MINUS_ERR_ARG,
  OP_M,
  OP_MS,
  OP_MSG,
  OP_MSG_SPC,
  MSG_ARG,
  MSG_PAYLOAD,
  MSG_END,
  OP_H,
  OP_P,
  OP_PI,
  OP_PIN,
  OP_PING,
  OP_PO,
  OP_PON,
  OP_PONG,
  OP_I,
  OP_IN,
  OP_INF,
  OP_INFO,
  OP_INFO_SPC,
  INFO_ARG,
};

// Reads an unsigned decimal of 64 bits: a leading "+" is accepted, "_" between
// digits skipped, "-" allowed only for 0 (else Overflow); anything else,
// including an empty text, is InvalidCharacter.
Result<uint64_t> parseUnsigned(std::string_view text);

class Parser {
 public:
  // Idle messages kept on each side of the pool, within the pool's byte
  // budget: a burst of small deliveries (a pull batch, a subscriber catching
  // up) comes back whole and is reused by the next one.
  static constexpr size_t kPoolMaxMessages = 65536;
  static constexpr size_t kPoolMaxArena = 1 << 20;
  // The largest MSG or HMSG block the parser allocates. It is fixed rather
  // than taken from INFO's max_payload: a server delivers messages stored
  // under an earlier, larger limit (a lowered limit, a mirror, a cluster
  // peer), and refusing one would drop the socket and have it redelivered for
  // ever. No server limit comes near it; it only stops an absurd size from
  // being allocated.
  static constexpr size_t kMaxMessageSize = size_t{128} << 20;
  // Complete messages are handed over in runs of at most this many, and
  // always before any other operation and at the end of each parse() call:
  // the delivery path then pays its look-up and locks once per run.
  static constexpr size_t kMsgBatch = 64;

  Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  Result<void> parse(ParserHandler& handler, std::string_view bytes);
  // State back to OP_START; a half-read message goes back to the pool.
  void reset();

  ParserState state() const { return state_; }

 private:
  Result<void> processMsgArgs(std::string_view args);
  Result<void> completeMessage(ParserHandler& handler);
  Result<void> endArgLine(ParserHandler& handler, std::string_view chunk, size_t i);
  Result<void> parseChunk(ParserHandler& handler, std::string_view bytes);
  Result<void> flushMessages(ParserHandler& handler);

  size_t after_space_ = 0;
  size_t drop_ = 0;
  struct MsgArg {
    MessagePtr msg;
    char* payload_buffer = nullptr;
    size_t payload_size = 0;
    size_t payload_pos = 0;
  } ma_;
  std::array<MessagePtr, kMsgBatch> batch_;
  size_t batched_ = 0;
  std::string arg_buf_rec_;
  bool arg_buf_ = false;
  std::shared_ptr<MessagePool> msg_pool_;
  ParserState state_ = ParserState::OP_START;
  bool headers_ = false;
};

}  // namespace qv::nats
