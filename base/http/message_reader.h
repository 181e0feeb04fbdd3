// File: base/http/message_reader.h
//
// Reads HTTP/1.x messages (requests or responses) one after another from a `Stream`: first the
// head, then the body as a `Reader` that undoes chunked framing and ends exactly at the end of
// the message, so the next message on a kept-alive connection starts intact. Used by the server
// and the client; the parser behind it stays out of this header.
//
//   MessageReader r(stream, MessageReader::Kind::kRequest, {});
//   TAMS_ASSIGN_OR_RETURN(MessageHead head, r.ReadHead(Deadline::After(idle), head_timeout));
//   TAMS_ASSIGN_OR_RETURN(std::string body, ReadAll(r, limit));   // r.Read: the body
//
// Errors: ReadHead fails with kErrEof when the stream ends before a new message starts,
// kErrUnexpectedEof when it ends inside one, kErrMalformed for bytes that are not HTTP,
// kErrHeadTooLarge past `max_head_bytes`, and the stream's own errors (kTimeout, kClosed).
// Read fails with kErrUnexpectedEof when the body is cut short (never reported as its end) and
// kErrMalformed for broken chunk framing. After an error the reader is unusable.
//
// Thread safety: one thread at a time. The stream must outlive the reader.
#ifndef TAMS_BASE_HTTP_MESSAGE_READER_H_
#define TAMS_BASE_HTTP_MESSAGE_READER_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/http/message.h"
#include "base/http/stream.h"

namespace base::http {

struct MessageHead {
  // Requests.
  std::string method;  // "GET", "POST", ...
  std::string target;  // the request target as sent: "/", "/x?y=1"
  // Responses.
  int status = 0;
  std::string reason;  // "OK"
  // Both.
  int version_major = 1;
  int version_minor = 1;
  Header header;
  std::optional<uint64_t> content_length;
  bool chunked = false;
  // Whether the connection may carry another message after this one (version, Connection).
  bool keep_alive = true;
  // The message carries an Upgrade or is a CONNECT; this reader parses nothing after it.
  bool upgrade = false;
};

class MessageReader final : public Reader {
 public:
  enum class Kind { kRequest, kResponse };
  struct Options {
    size_t max_head_bytes = 1 << 20;
    // Time allowed for the rest of a head once its first byte has arrived; zero: no limit.
    std::chrono::nanoseconds head_timeout{0};
    // Longest wait for further body bytes; zero: no limit.
    std::chrono::nanoseconds read_timeout{0};
  };

  MessageReader(Stream& stream, Kind kind, Options options);
  ~MessageReader() override;
  MessageReader(const MessageReader&) = delete;
  MessageReader& operator=(const MessageReader&) = delete;

  // Reads the next message's head. The first byte must arrive by `first_byte`, the rest within
  // `Options::head_timeout` after it. For a response, `no_body` says that the
  // request was HEAD (or the status forbids a body), so no body is read.
  // REQUIRES: the previous message's body has been read to its end.
  Result<MessageHead> ReadHead(Deadline first_byte, bool no_body = false);

  // Reads the current message's body; 0 at its end.
  Result<size_t> Read(char* buf, size_t n) override;

  // For a caller that waits for the stream's readiness itself (an event loop over many
  // connections). Each call reads what the stream holds without waiting (it sets the stream's
  // read deadline to the past) and parses it.
  //
  // PollHead returns true once the next message's head is complete (the next ReadHead returns
  // it at once, whatever its deadline), false while more bytes are needed; its errors are
  // ReadHead's. PollBody, after that, parses body bytes ahead of the reads and returns true
  // once the message is complete, at least `max_buffered` body bytes wait, or the stream
  // ended (the reads then report how); false while more bytes are needed.
  // REQUIRES for PollBody: PollHead returned true.
  Result<bool> PollHead();
  Result<bool> PollBody(size_t max_buffered);
  // Whether bytes of the next message have arrived (its head time limit runs).
  bool message_begun() const;
  // The head PollHead parsed and ReadHead has not returned yet, or nullptr.
  const MessageHead* polled_head() const;

  // An absolute limit for the body reads of the current message (on top of read_timeout).
  void SetBodyDeadline(Deadline d);

  // Whether the current message (head and body) has been read completely.
  bool message_complete() const;
  // Body bytes returned so far for the current message.
  uint64_t body_read() const;
  // Bytes received but not yet parsed (a pipelined next request, or excess from a peer).
  bool has_buffered_input() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace base::http

#endif  // TAMS_BASE_HTTP_MESSAGE_READER_H_
