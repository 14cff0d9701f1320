// The byte loop of the protocol parser. Keyword states accept exactly their
// next letter (either case); argument states collect a line that may span
// chunks; the payload is copied block-wise into the message's own storage.
#include "nats/parser.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace qv::nats {

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }
// `upper` must be a capital letter, since the lower-case form is computed from it: 'M' also
// matches 'm'.
bool is(char c, char upper) { return c == upper || c == upper - 'A' + 'a'; }

}  // namespace

Result<uint64_t> parseUnsigned(std::string_view text) {
  // What servers send: up to 19 plain digits, which cannot overflow.
  if (!text.empty() && text.size() <= 19) {
    uint64_t value = 0;
    size_t i = 0;
    for (; i < text.size(); ++i) {
      // Unsigned subtraction lets one comparison reject both sides: '/' wraps round to a huge
      // number and ':' gives 10.
      const unsigned digit = static_cast<unsigned char>(text[i]) - unsigned{'0'};
      if (digit > 9) break;
      value = value * 10 + digit;
    }
    if (i == text.size()) return value;
  }
  // Slower path for what the fast loop did not settle: a sign, underscores, 20 or more digits, or
  // a text to be refused with the right error.
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Runs after the sign is removed, so a lone "+" is refused as empty and "+_1" for its leading
  // underscore.
  if (text.empty() || text.front() == '_' || text.back() == '_') return unexpected(Error::InvalidCharacter);
  uint64_t value = 0;
  for (char c : text) {
    if (c == '_') continue;
    if (c < '0' || c > '9') return unexpected(Error::InvalidCharacter);
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (negative) {
      // A negative number may hold only zeros: "-0" returns 0 because value is never touched,
      // while "-5" is Overflow.
      if (digit != 0) return unexpected(Error::Overflow);
      continue;
    }
    // Tests before multiplying, as the product itself could wrap. With value 1844674407370955161,
    // digit 5 passes and gives UINT64_MAX; digit 6 lowers the bound to 1844674407370955160 and is
    // refused.
    if (value > (UINT64_MAX - digit) / 10) return unexpected(Error::Overflow);
    value = value * 10 + digit;
  }
  return value;
}

Parser::Parser() : msg_pool_(MessagePool::create(kPoolMaxMessages, kPoolMaxArena)) {}

// Also drops completed messages still waiting in the batch, so nothing read before the reset
// reaches a handler afterwards.
void Parser::reset() {
  state_ = ParserState::OP_START;
  headers_ = false;
  after_space_ = 0;
  drop_ = 0;
  ma_ = MsgArg{};
  for (size_t i = 0; i < batched_; ++i) batch_[i].reset();
  batched_ = 0;
  arg_buf_ = false;
  arg_buf_rec_.clear();
}

// Splits the line at spaces and prepares the message that the payload bytes will fill. headers_
// must already tell MSG from HMSG, because the same number of tokens means different things: "foo
// 1 bar 5" is a reply subject and a total for MSG, but "foo 1 12 17" is a header size and a total
// for HMSG.
Result<void> Parser::processMsgArgs(std::string_view args) {
  std::string_view tokens[5];
  size_t count = 0;
  size_t pos = 0;
  while (count < 5) {
    while (pos < args.size() && args[pos] == ' ') ++pos;
    if (pos >= args.size()) break;
    size_t end = args.find(' ', pos);
    if (end == std::string_view::npos) end = args.size();
    tokens[count++] = args.substr(pos, end - pos);
    pos = end;
  }
  std::string_view subject, sid_text, header_text, total_text;
  std::optional<std::string_view> reply;
  // The reply subject is the one optional token, so the count alone shows whether it is present.
  if (count < (headers_ ? 4u : 3u)) return unexpected(Error::InvalidProtocol);
  subject = tokens[0];
  sid_text = tokens[1];
  if (headers_) {
    if (count >= 5) {
      reply = tokens[2];
      header_text = tokens[3];
      total_text = tokens[4];
    } else {
      header_text = tokens[2];
      total_text = tokens[3];
    }
  } else if (count >= 4) {
    reply = tokens[2];
    total_text = tokens[3];
  } else {
    total_text = tokens[2];
  }
  auto sid = parseUnsigned(sid_text);
  if (!sid) return unexpected(sid.error());
  uint64_t header_size = 0;
  if (headers_) {
    auto h = parseUnsigned(header_text);
    if (!h) return unexpected(h.error());
    header_size = *h;
  }
  auto total = parseUnsigned(total_text);
  if (!total) return unexpected(total.error());
  // The total includes the header, so a header larger than the total cannot be laid out in the
  // block.
  if (header_size > *total) return unexpected(Error::InvalidProtocol);
  // A size no sane server sends would otherwise be allocated in full.
  if (*total > kMaxMessageSize) return unexpected(Error::InvalidProtocol);

  // The numbers are checked first, so a malformed line takes no message from the pool. Until the
  // end the message is held locally and ma_ is left alone, so a failure on the way releases it.
  auto acquired = msg_pool_->acquire();
  if (!acquired) return unexpected(acquired.error());
  MessagePtr msg = std::move(*acquired);
  if (!msg->setSubject(subject)) return unexpected(Error::OutOfMemory);
  if (reply && !msg->setReply(*reply)) return unexpected(Error::OutOfMemory);
  msg->sid = *sid;
  auto block = msg->allocateBlock(static_cast<size_t>(*total), static_cast<size_t>(header_size));
  if (!block) return unexpected(block.error());
  // The buffer pointer belongs to the block of the message stored beside it; the two are set and
  // cleared together.
  ma_.payload_buffer = *block;
  ma_.payload_size = static_cast<size_t>(*total);
  ma_.payload_pos = 0;
  ma_.msg = std::move(msg);
  return {};
}

// Runs once the whole block is filled, since the headers are parsed from it. Moving the message
// into the batch and clearing ma_ leaves no pointer to a buffer the parser no longer owns.
Result<void> Parser::completeMessage(ParserHandler& handler) {
  if (auto r = ma_.msg->parseHeaders(); !r) return r;
  batch_[batched_++] = std::move(ma_.msg);
  ma_ = MsgArg{};
  state_ = ParserState::MSG_END;
  // Flushing at the limit keeps batched_ below kMsgBatch, so the next store into batch_ stays in
  // range.
  if (batched_ == kMsgBatch) return flushMessages(handler);
  return {};
}

// Empties the batch whatever the handler returns, so a message is handed over at most once and a
// repeated call does nothing.
Result<void> Parser::flushMessages(ParserHandler& handler) {
  if (batched_ == 0) return {};
  auto r = handler.processMsgs(std::span<MessagePtr>(batch_.data(), batched_));
  // What a failed hand-over left behind goes back to the pool.
  for (size_t i = 0; i < batched_; ++i) batch_[i].reset();
  batched_ = 0;
  return r;
}

// A line feed in an argument state: hand the line to its handler, then
// start the next line after this byte.
Result<void> Parser::endArgLine(ParserHandler& handler, std::string_view chunk, size_t i) {
  std::string_view text;
  // A line begun in an earlier chunk is complete in arg_buf_rec_, without its final CR. Otherwise
  // it is a slice of this chunk: for "INFO {}\r\n", after_space_ is 5, i is 8 and drop_ is 1,
  // which leaves "{}".
  if (arg_buf_) {
    text = arg_buf_rec_;
  } else {
    size_t end = i >= drop_ ? i - drop_ : 0;
    text = chunk.substr(after_space_, end > after_space_ ? end - after_space_ : 0);
  }
  Result<void> r;
  ParserState next = ParserState::OP_START;
  switch (state_) {
    case ParserState::MINUS_ERR_ARG:
      // Earlier messages go out first, so the handler sees operations in stream order.
      r = flushMessages(handler);
      if (r) r = handler.processErr(text);
      break;
    case ParserState::INFO_ARG:
      r = flushMessages(handler);
      if (r) r = handler.processInfo(text);
      break;
    // Reached for MSG_ARG. There is no flush here, which lets adjacent messages gather into one
    // run.
    default:
      r = processMsgArgs(text);
      next = ParserState::MSG_PAYLOAD;
      break;
  }
  if (!r) return r;
  drop_ = 0;
  after_space_ = i + 1;
  // Cleared only now because text may be a view into this buffer while the handler reads it.
  if (arg_buf_) {
    arg_buf_ = false;
    arg_buf_rec_.clear();
  }
  state_ = next;
  return {};
}

Result<void> Parser::parse(ParserHandler& handler, std::string_view buf) {
  auto parsed = parseChunk(handler, buf);
  // Messages before a fault are delivered as they would have been alone.
  auto flushed = flushMessages(handler);
  // If both fail, the parse error is returned. When that error came from a flush inside
  // parseChunk, the batch is already empty and the handler is not called again.
  if (!parsed) return parsed;
  return flushed;
}

// All progress is kept in members, so a call resumes in the middle of a keyword, line or payload.
// Most states take one byte and reach the ++i at the bottom; a `continue` marks a branch that has
// already moved i itself.
Result<void> Parser::parseChunk(ParserHandler& handler, std::string_view buf) {
  using S = ParserState;
  auto bad = [] { return Result<void>(unexpected(Error::InvalidProtocol)); };
  size_t i = 0;
  while (i < buf.size()) {
    const char b = buf[i];
    switch (state_) {
      case S::OP_START:
        if (b == '+') {
          state_ = S::OP_PLUS;
        } else if (b == '-') {
          state_ = S::OP_MINUS;
        } else if (is(b, 'H')) {
          // HMSG joins the MSG states after its "H", so this flag is the only record of which form
          // is being read.
          headers_ = true;
          state_ = S::OP_H;
        } else if (is(b, 'I')) {
          state_ = S::OP_I;
        } else if (is(b, 'M')) {
          // Must be cleared here, as an earlier HMSG leaves it set.
          headers_ = false;
          state_ = S::OP_M;
        } else if (is(b, 'P')) {
          state_ = S::OP_P;
        } else {
          return bad();
        }
        break;
      case S::OP_PLUS:
        if (!is(b, 'O')) return bad();
        state_ = S::OP_PLUS_O;
        break;
      case S::OP_PLUS_O:
        if (!is(b, 'K')) return bad();
        state_ = S::OP_PLUS_OK;
        break;
      case S::OP_PLUS_OK:
        // Bytes before the line feed are skipped, which takes care of the CR.
        if (b == '\n') {
          if (auto r = flushMessages(handler); !r) return r;
          if (auto r = handler.processOK(); !r) return r;
          drop_ = 0;
          state_ = S::OP_START;
        }
        break;
      case S::OP_MINUS:
        if (!is(b, 'E')) return bad();
        state_ = S::OP_MINUS_E;
        break;
      case S::OP_MINUS_E:
        if (!is(b, 'R')) return bad();
        state_ = S::OP_MINUS_ER;
        break;
      case S::OP_MINUS_ER:
        if (!is(b, 'R')) return bad();
        state_ = S::OP_MINUS_ERR;
        break;
      case S::OP_MINUS_ERR:
        if (!blank(b)) return bad();
        state_ = S::OP_MINUS_ERR_SPC;
        break;
      case S::OP_MINUS_ERR_SPC:
        if (!blank(b)) {
          // This byte is already the first of the argument, so its index is recorded before the
          // loop moves past it. The index is valid for this chunk only.
          after_space_ = i;
          state_ = S::MINUS_ERR_ARG;
        }
        break;
      case S::OP_H:
        if (!is(b, 'M')) return bad();
        state_ = S::OP_M;
        break;
      case S::OP_M:
        if (!is(b, 'S')) return bad();
        state_ = S::OP_MS;
        break;
      case S::OP_MS:
        if (!is(b, 'G')) return bad();
        state_ = S::OP_MSG;
        break;
      case S::OP_MSG:
        if (!blank(b)) return bad();
        state_ = S::OP_MSG_SPC;
        break;
      case S::OP_MSG_SPC:
        if (!blank(b)) {
          after_space_ = i;
          state_ = S::MSG_ARG;
        }
        break;
      case S::MINUS_ERR_ARG:
      case S::MSG_ARG:
      case S::INFO_ARG: {
        // The rest of the line in one step. Only the CR right before the LF
        // is dropped; a CR inside the line stays, so the text is the same
        // however the line was cut. drop_ says whether the last byte taken
        // was a CR (withheld from arg_buf_rec_ until the next byte shows it
        // was not the line's end).
        const char* lf = static_cast<const char*>(std::memchr(buf.data() + i, '\n', buf.size() - i));
        size_t end = lf ? static_cast<size_t>(lf - buf.data()) : buf.size();
        // If the line feed is the first byte left, drop_ keeps its value, so a CR that ended the
        // previous chunk still counts as part of the line end.
        if (end > i) {
          bool cr_last = buf[end - 1] == '\r';
          // Until a line has crossed a chunk boundary nothing is copied; endArgLine slices it
          // straight from the chunk.
          if (arg_buf_) {
            try {
              // The withheld CR turned out to be inside the line, so it is put back first: "a\r"
              // followed by "b\n" gives "a\rb".
              if (drop_) arg_buf_rec_.push_back('\r');
              arg_buf_rec_.append(buf.data() + i, end - i - (cr_last ? 1 : 0));
            } catch (const std::bad_alloc&) {
              return unexpected(Error::OutOfMemory);
            }
          }
          drop_ = cr_last ? 1 : 0;
        }
        if (!lf) {
          i = buf.size();
          continue;
        }
        // Leaves i on the line feed, which endArgLine expects; the ++i below then steps over it.
        i = end;
        if (auto r = endArgLine(handler, buf, i); !r) return r;
        break;
      }
      case S::MSG_PAYLOAD: {
        if (ma_.payload_pos < ma_.payload_size) {
          // Copies what both sides allow: with 10 bytes still wanted and 4 in the chunk, 4 are
          // copied and the state stays for the next chunk.
          size_t n = std::min(ma_.payload_size - ma_.payload_pos, buf.size() - i);
          std::memcpy(ma_.payload_buffer + ma_.payload_pos, buf.data() + i, n);
          ma_.payload_pos += n;
          i += n;
          if (ma_.payload_pos == ma_.payload_size) {
            // Completes on the last payload byte without waiting for the line end, so the message
            // is delivered by this parse() call even if the CRLF comes later.
            if (auto r = completeMessage(handler); !r) return r;
          }
          continue;
        }
        // An empty block completes on the byte after the MSG line, which it consumes.
        if (auto r = completeMessage(handler); !r) return r;
        break;
      }
      case S::MSG_END:
        // Skips the CR and waits for the line feed that closes the payload.
        if (b == '\n') {
          drop_ = 0;
          after_space_ = i + 1;
          state_ = S::OP_START;
        }
        break;
      case S::OP_P:
        if (is(b, 'I')) {
          state_ = S::OP_PI;
        } else if (is(b, 'O')) {
          state_ = S::OP_PO;
        } else {
          return bad();
        }
        break;
      case S::OP_PI:
        if (!is(b, 'N')) return bad();
        state_ = S::OP_PIN;
        break;
      case S::OP_PIN:
        if (!is(b, 'G')) return bad();
        state_ = S::OP_PING;
        break;
      case S::OP_PING:
        if (b == '\n') {
          // Pending messages precede the ping in the stream, so they are delivered before it is
          // handled.
          if (auto r = flushMessages(handler); !r) return r;
          if (auto r = handler.processPing(); !r) return r;
          state_ = S::OP_START;
        }
        break;
      case S::OP_PO:
        if (!is(b, 'N')) return bad();
        state_ = S::OP_PON;
        break;
      case S::OP_PON:
        if (!is(b, 'G')) return bad();
        state_ = S::OP_PONG;
        break;
      case S::OP_PONG:
        if (b == '\n') {
          if (auto r = flushMessages(handler); !r) return r;
          if (auto r = handler.processPong(); !r) return r;
          state_ = S::OP_START;
        }
        break;
      case S::OP_I:
        if (!is(b, 'N')) return bad();
        state_ = S::OP_IN;
        break;
      case S::OP_IN:
        if (!is(b, 'F')) return bad();
        state_ = S::OP_INF;
        break;
      case S::OP_INF:
        if (!is(b, 'O')) return bad();
        state_ = S::OP_INFO;
        break;
      case S::OP_INFO:
        if (!blank(b)) return bad();
        state_ = S::OP_INFO_SPC;
        break;
      case S::OP_INFO_SPC:
        if (!blank(b)) {
          after_space_ = i;
          state_ = S::INFO_ARG;
        }
        break;
    }
    ++i;
  }
  // Carry an argument line cut by the end of the chunk over to the next one.
  if ((state_ == S::MINUS_ERR_ARG || state_ == S::MSG_ARG || state_ == S::INFO_ARG) && !arg_buf_) {
    // after_space_ points into a chunk the caller may reuse, so the text has to be copied now. A
    // trailing CR is left out and remembered in drop_: "MSG foo 1 5\r" saves "foo 1 5", and a next
    // chunk starting with a line feed ends the line. Later chunks append in the argument state, so
    // this runs once per line.
    size_t end = buf.size() >= drop_ ? buf.size() - drop_ : 0;
    try {
      arg_buf_rec_.clear();
      if (end > after_space_) arg_buf_rec_.append(buf.data() + after_space_, end - after_space_);
    } catch (const std::bad_alloc&) {
      return unexpected(Error::OutOfMemory);
    }
    arg_buf_ = true;
  }
  return {};
}

}  // namespace qv::nats
