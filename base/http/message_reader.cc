/*
 * Turns a byte stream into HTTP messages by driving the llhttp parser. Bytes go from the stream
 * into a buffer, Feed runs them through the parser, and the parser's callbacks fill the current
 * head and a queue of decoded body bytes that Read drains. ReadHead and Read wait for input under
 * deadlines, while PollHead and PollBody do the same parsing with whatever has arrived. Both ways
 * share one state, so a head begun by polling can be finished by ReadHead. A message's body must
 * be parsed to its end before the next head is requested.
 */
#include "base/http/message_reader.h"

#include <llhttp.h>

#include <cstring>
#include <optional>
#include <vector>

namespace base::http {
namespace {
constexpr size_t kBufferSize = 16384;
}  // namespace

// The parser keeps pointers to this object and to its settings, so an Impl must not move once
// built; the owner holds it on the heap.
struct MessageReader::Impl {
  Impl(Stream& s, Kind k, Options o) : stream(s), kind(k), opt(o) {
    llhttp_settings_init(&settings);
    settings.on_message_begin = [](llhttp_t* p) { return self(p)->OnMessageBegin(); };
    // The parser may deliver one string in several pieces when it spans two reads, so the text
    // callbacks append instead of assigning.
    settings.on_url = [](llhttp_t* p, const char* at, size_t n) {
      return self(p)->HeadBytes(&self(p)->head.target, at, n);
    };
    settings.on_status = [](llhttp_t* p, const char* at, size_t n) {
      return self(p)->HeadBytes(&self(p)->head.reason, at, n);
    };
    settings.on_header_field = [](llhttp_t* p, const char* at, size_t n) {
      return self(p)->HeadBytes(&self(p)->field, at, n);
    };
    settings.on_header_value = [](llhttp_t* p, const char* at, size_t n) {
      return self(p)->HeadBytes(&self(p)->value, at, n);
    };
    // The pair is stored once the value is complete, and both strings are cleared because the next
    // field appends to them.
    settings.on_header_value_complete = [](llhttp_t* p) {
      Impl* m = self(p);
      m->head.header.Add(m->field, m->value);
      m->field.clear();
      m->value.clear();
      return 0;
    };
    settings.on_headers_complete = [](llhttp_t* p) { return self(p)->OnHeadersComplete(); };
    settings.on_body = [](llhttp_t* p, const char* at, size_t n) {
      self(p)->pending.append(at, n);
      return 0;
    };
    settings.on_message_complete = [](llhttp_t* p) {
      self(p)->complete = true;
      // Stop here so that a pipelined next message stays unparsed until it is asked for.
      return static_cast<int>(HPE_PAUSED);
    };
    llhttp_init(&parser, kind == Kind::kRequest ? HTTP_REQUEST : HTTP_RESPONSE, &settings);
    // Set after llhttp_init, which clears the parser, including this pointer.
    parser.data = this;
    buf.resize(kBufferSize);
  }

  static Impl* self(llhttp_t* p) { return static_cast<Impl*>(p->data); }

  // From here on, an end of stream counts as a truncated message, and the time limit for the head
  // runs.
  int OnMessageBegin() {
    begun = true;
    if (!opt.head_timeout.count()) {
      head_deadline = Deadline::None();
    } else {
      head_deadline = Deadline::After(opt.head_timeout);
    }
    return 0;
  }

  // Counts the target, reason, header names and values, but not separators or line ends. The check
  // precedes the append, so text beyond the limit is not stored; exactly max_head_bytes is
  // accepted.
  int HeadBytes(std::string* dst, const char* at, size_t n) {
    head_bytes += n;
    if (head_bytes > opt.max_head_bytes) {
      head_too_large = true;
      llhttp_set_error_reason(&parser, "head too large");
      return HPE_USER;
    }
    dst->append(at, n);
    return 0;
  }

  int OnHeadersComplete() {
    head.version_major = parser.http_major;
    head.version_minor = parser.http_minor;
    if (kind == Kind::kRequest) {
      head.method = llhttp_method_name(static_cast<llhttp_method_t>(parser.method));
    } else {
      head.status = parser.status_code;
    }
    // Copied now because the parser counts its own field down as the body arrives. Testing the
    // flag keeps "Content-Length: 0" distinct from no such header.
    if (parser.flags & F_CONTENT_LENGTH) head.content_length = parser.content_length;
    head.chunked = (parser.flags & F_CHUNKED) != 0;
    head.keep_alive = llhttp_should_keep_alive(&parser) != 0;
    head.upgrade = parser.upgrade != 0;
    head_done = true;
    // 1: the message has no body (a reply to HEAD, or a status that forbids one).
    return no_body ? 1 : 0;
  }

  // Resets what belongs to one message. The buffer and its positions stay, since they may already
  // hold the start of the next message. The body deadline is cleared too, so it has to be set
  // after the message has started.
  void StartMessage(bool no_body_next) {
    head = MessageHead{};
    field.clear();
    value.clear();
    head_bytes = 0;
    head_done = false;
    complete = false;
    begun = false;
    pending.clear();
    pending_off = 0;
    body_read = 0;
    no_body = no_body_next;
    body_deadline = Deadline::None();
  }

  // Remembers the error so that later reads and polls return it again instead of parsing from a
  // broken position.
  Error Fail(Error e) {
    failed = e;
    return e;
  }

  // Parses the buffered bytes [pos, end).
  Status Feed() {
    if (paused) {
      llhttp_resume(&parser);
      paused = false;
    }
    llhttp_errno_t e = llhttp_execute(&parser, buf.data() + pos, end - pos);
    if (e == HPE_OK) {
      // HPE_OK means that the parser consumed the whole buffer.
      pos = end = 0;
      return Ok();
    }
    if (e == HPE_PAUSED || e == HPE_PAUSED_UPGRADE) {
      // Keeps what the parser did not consume: if it stops at byte 120 of 300, the remaining 180
      // wait for the next message.
      pos = static_cast<size_t>(llhttp_get_error_pos(&parser) - buf.data());
      // After an upgrade the bytes that follow belong to another protocol, so they stay unparsed
      // in the buffer.
      if (e == HPE_PAUSED_UPGRADE) {
        upgraded = true;
        complete = true;
      } else {
        paused = true;
      }
      return Ok();
    }
    // Checked first because the parser itself would report just a generic callback error.
    if (head_too_large) return Fail(Error(kErrHeadTooLarge));
    const char* reason = llhttp_get_error_reason(&parser);
    return Fail(
        Error(kErrMalformed, MakeError(ErrorKind::kProtocol, "malformed HTTP ",
                                       kind == Kind::kRequest ? "request" : "response", ": ",
                                       llhttp_errno_name(e), " ", reason ? reason : "")
                                 .message()));
  }

  // Reads more bytes into the (empty) buffer. Returns 0 at end of stream.
  Result<size_t> Fill(Deadline d) {
    // Overwrites the buffer, so callers must have parsed everything in it.
    pos = end = 0;
    stream.SetReadDeadline(d);
    Result<size_t> n = stream.Read(buf.data(), buf.size());
    if (!n) return Fail(n.error());
    end = *n;
    return *n;
  }

  // Reads what the stream holds now. Returns 0 at end of stream, nullopt when nothing waits.
  Result<std::optional<size_t>> FillNow() {
    pos = end = 0;
    // A deadline in the past: the read returns what is there or times out at once.
    stream.SetReadDeadline(Deadline::At(Deadline::Clock::time_point::min()));
    Result<size_t> n = stream.Read(buf.data(), buf.size());
    if (!n) {
      // Nothing waiting is a normal outcome, so it does not go through Fail and the reader stays
      // usable.
      if (n.error().kind() == ErrorKind::kTimeout) return std::optional<size_t>();
      return Fail(n.error());
    }
    end = *n;
    return std::optional<size_t>(*n);
  }

  // Can be called repeatedly for one head: the polling flag keeps later calls from resetting the
  // message, so parsing resumes where the previous call ran out of bytes.
  Result<bool> PollHead() {
    if (failed) return *failed;
    if (head_ready) return true;
    if (!polling) {
      if (upgraded || eof) return Fail(Error(kErrEof));
      if (head_done && !complete) {
        // Wrong call order is reported without Fail, so the current body can still be read.
        return Error(ErrorKind::kInternal, "http: next message polled before the body's end");
      }
      StartMessage(false);
      polling = true;
    }
    for (;;) {
      // Buffered bytes go first: a pipelined request may already be complete here, and the stream
      // would then never signal more input for it.
      if (pos < end) {
        TAMS_RETURN_IF_ERROR(Feed());
        if (head_done) {
          polling = false;
          head_ready = true;
          return true;
        }
        continue;
      }
      TAMS_ASSIGN_OR_RETURN(std::optional<size_t> n, FillNow());
      if (!n) return false;
      if (*n == 0) {
        eof = true;
        return Fail(Error(begun ? kErrUnexpectedEof : kErrEof));
      }
    }
  }

  Result<bool> PollBody(size_t max_buffered) {
    if (failed) return *failed;
    if (!head_done) return Error(ErrorKind::kInternal, "http: body polled before the head");
    for (;;) {
      // The limit is tested between parses, not within one. With max_buffered 1000, up to 999
      // waiting bytes plus a full buffer of 16384 can reach 17383.
      if (complete || pending.size() - pending_off >= max_buffered) return true;
      if (pos < end) {
        TAMS_RETURN_IF_ERROR(Feed());
        continue;
      }
      TAMS_ASSIGN_OR_RETURN(std::optional<size_t> n, FillNow());
      if (!n) return false;
      // The end of the stream: the body reads find out whether that ends the message.
      if (*n == 0) return true;
    }
  }

  Result<MessageHead> ReadHead(Deadline first_byte, bool no_body_next) {
    if (failed) return *failed;
    // The polled head is handed out without touching the stream, and the body state stays as
    // polling left it.
    if (head_ready) {
      head_ready = false;
      return std::move(head);
    }
    if (upgraded || eof) return Fail(Error(kErrEof));
    if (head_done && !complete) {
      return Error(ErrorKind::kInternal, "http: next message read before the body's end");
    }
    if (polling) {
      polling = false;  // PollHead began this message: go on with what it parsed
    } else {
      StartMessage(no_body_next);
    }
    for (;;) {
      if (pos < end) {
        TAMS_RETURN_IF_ERROR(Feed());
        // The same parse may already have queued body bytes, which Read returns later.
        if (head_done) return std::move(head);
        continue;
      }
      // Before the message begins the caller's deadline applies, afterwards the one for the head.
      // The latter is a fixed point in time, so a sender that trickles bytes does not extend it.
      TAMS_ASSIGN_OR_RETURN(size_t n, Fill(begun ? head_deadline : first_byte));
      if (n == 0) {
        eof = true;
        return Fail(Error(begun ? kErrUnexpectedEof : kErrEof));
      }
    }
  }

  // Delivers queued bytes first, then parses the buffer, and waits for the stream last. It returns
  // as soon as some bytes are available, so the result may be less than n.
  Result<size_t> Read(char* out, size_t n) {
    if (failed) return *failed;
    if (!head_done) return Error(ErrorKind::kInternal, "http: body read before the head");
    for (;;) {
      if (pending_off < pending.size()) {
        size_t k = std::min(n, pending.size() - pending_off);
        memcpy(out, pending.data() + pending_off, k);
        pending_off += k;
        body_read += k;
        return k;
      }
      pending.clear();
      pending_off = 0;
      // Tested after the queue is drained, so the last body bytes are returned before the 0 that
      // marks the end.
      if (complete) return size_t{0};
      if (n == 0) return size_t{0};
      if (pos < end) {
        TAMS_RETURN_IF_ERROR(Feed());
        continue;
      }
      // The read timeout starts anew with each wait, while the body deadline is absolute; the
      // earlier one applies.
      Deadline d = opt.read_timeout.count() ? Deadline::After(opt.read_timeout) : Deadline::None();
      d = Deadline::Min(d, body_deadline);
      TAMS_ASSIGN_OR_RETURN(size_t got, Fill(d));
      if (got == 0) {
        eof = true;
        // A body delimited by the end of the connection ends here; any other is cut short.
        llhttp_errno_t e = llhttp_finish(&parser);
        // For a body that ends with the connection, llhttp_finish calls on_message_complete, whose
        // return value appears here as HPE_PAUSED. The next round then returns 0.
        if ((e == HPE_OK || e == HPE_PAUSED) && complete) continue;
        return Fail(Error(kErrUnexpectedEof));
      }
    }
  }

  Stream& stream;
  const Kind kind;
  const Options opt;
  llhttp_t parser;
  llhttp_settings_t settings;
  std::vector<char> buf;
  // Unparsed input is [pos, end); the buffer is empty when the two are equal.
  size_t pos = 0, end = 0;
  bool paused = false;      // the parser stopped at a message's end and must be resumed
  bool polling = false;     // PollHead started the next message and waits for its head
  bool head_ready = false;  // PollHead parsed a head that ReadHead has not returned yet
  bool upgraded = false;    // the parser handed the connection over; nothing more is parsed
  bool eof = false;         // the stream ended
  // The first lasting error; once set, the reader does no further work.
  std::optional<Error> failed;

  // The current message.
  MessageHead head;
  // The header field being collected, possibly across several reads.
  std::string field, value;
  size_t head_bytes = 0;
  bool head_too_large = false;
  bool head_done = false;
  bool complete = false;
  bool begun = false;
  bool no_body = false;
  Deadline head_deadline;
  Deadline body_deadline;
  std::string pending;  // body bytes parsed but not yet returned
  size_t pending_off = 0;
  uint64_t body_read = 0;
};

MessageReader::MessageReader(Stream& stream, Kind kind, Options options)
    : impl_(std::make_unique<Impl>(stream, kind, options)) {}
// Defined here because destroying the unique_ptr needs the complete Impl type.
MessageReader::~MessageReader() = default;

Result<MessageHead> MessageReader::ReadHead(Deadline first_byte, bool no_body) {
  return impl_->ReadHead(first_byte, no_body);
}
Result<size_t> MessageReader::Read(char* buf, size_t n) { return impl_->Read(buf, n); }
void MessageReader::SetBodyDeadline(Deadline d) { impl_->body_deadline = d; }
bool MessageReader::message_complete() const { return impl_->head_done && impl_->complete; }
uint64_t MessageReader::body_read() const { return impl_->body_read; }
bool MessageReader::has_buffered_input() const { return impl_->pos < impl_->end; }
Result<bool> MessageReader::PollHead() { return impl_->PollHead(); }
Result<bool> MessageReader::PollBody(size_t max_buffered) { return impl_->PollBody(max_buffered); }
// Turns false again once the head is complete, even while the body is still arriving.
bool MessageReader::message_begun() const { return impl_->begun && !impl_->head_done; }
// Points into the reader's own state; ReadHead moves the head out, so do not use the pointer after
// that call.
const MessageHead* MessageReader::polled_head() const {
  return impl_->head_ready ? &impl_->head : nullptr;
}

}  // namespace base::http
