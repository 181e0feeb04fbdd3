/*
 * Talks to a Docker engine over HTTP: it builds request paths, sends bodies and turns answers into
 * records, raw streams or errors. Requests other than the version ping go through Send, which adds
 * the base URL and headers. CallDecode, CallDiscard and StreamRead differ in how they consume a
 * 2xx body, and hand other statuses to ReadError. The named operations are built from these and
 * escape identifiers with PathSegment before placing them in a path. BaseURL keeps the negotiated
 * version under a mutex, so a versioned client pings the engine before its first request.
 */
#include "vodu/dockerclient/client.h"

#include <charconv>
#include <cstring>

#include "base/http/message.h"

namespace vodu::dockerclient {

using base::Error;
using base::ErrorKind;
using base::Result;
using base::Status;
using base::jsonfield::Json;

namespace {

constexpr std::string_view kHost = "http://docker";
// An empty credentials object, {} in URL-safe base64 with padding.
constexpr std::string_view kEmptyRegistryAuth = "e30=";
// Largest single record of a progress stream.
constexpr size_t kMaxStreamRecord = 16 << 20;
// The largest error answer read.
constexpr size_t kMaxErrorBody = 1 << 20;

// Tests ASCII ranges directly, so the locale has no influence and bytes from 0x80 up are escaped
// by the callers.
bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// The parameter is unsigned so that bytes from 0x80 up give an index of 8 to 15 instead of a
// negative one. For '/', 0x2F, the halves 2 and 15 give %2F.
void AppendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

// "1.41" -> {1, 41}; nullopt when it is not two decimal numbers.
std::optional<std::pair<int, int>> ParseVersion(std::string_view v) {
  size_t dot = v.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  int major = 0, minor = 0;
  auto r1 = std::from_chars(v.data(), v.data() + dot, major);
  auto r2 = std::from_chars(v.data() + dot + 1, v.data() + v.size(), minor);
  // from_chars stops at the first character it cannot use, so each end pointer must reach the end
  // of its part: "1.41-rc" leaves "-rc" unread and gives nullopt.
  if (r1.ec != std::errc() || r1.ptr != v.data() + dot || r2.ec != std::errc() ||
      r2.ptr != v.data() + v.size() || dot == 0 || dot + 1 == v.size()) {
    return std::nullopt;
  }
  return std::make_pair(major, minor);
}

// Codes not listed, 500 among them, become kUnknown.
ErrorKind KindOfStatus(int code) {
  switch (code) {
    case 400:
      return ErrorKind::kInvalidArgument;
    case 401:
    case 403:
      return ErrorKind::kPermissionDenied;
    case 404:
      return ErrorKind::kNotFound;
    case 409:
      return ErrorKind::kFailedPrecondition;
    case 501:
      return ErrorKind::kUnimplemented;
    case 502:
    case 503:
    case 504:
      return ErrorKind::kUnavailable;
    default:
      return ErrorKind::kUnknown;
  }
}

// Reads exactly `n` bytes. Returns the number read before a clean end of the stream (less than
// `n` only at the end).
Result<size_t> ReadFull(base::http::Reader& in, char* buf, size_t n) {
  // One Read may return fewer bytes than asked for, hence the loop; only a Read of 0 counts as the
  // end.
  size_t got = 0;
  while (got < n) {
    TAMS_ASSIGN_OR_RETURN(size_t k, in.Read(buf + got, n - got));
    if (k == 0) break;
    got += k;
  }
  return got;
}

}  // namespace

// The first pass rejects dot parts in the raw text, the second escapes. The check is needed
// because dots are left unescaped, so ".." would come through the second pass unchanged. "a/b"
// becomes "a%2Fb", while "a/.." fails.
Result<std::string> PathSegment(std::string_view id) {
  if (id.empty()) return Error(ErrorKind::kInvalidArgument, "empty identifier in request path");
  size_t start = 0;
  // With <= the empty part after a trailing slash is visited too. When no slash is left, start
  // moves to one past id.size(), which ends the loop.
  while (start <= id.size()) {
    size_t end = id.find('/', start);
    if (end == std::string_view::npos) end = id.size();
    std::string_view part = id.substr(start, end - start);
    if (part == "." || part == "..") {
      return Error(ErrorKind::kInvalidArgument,
                   "invalid identifier \"" + std::string(id) + "\" in request path");
    }
    start = end + 1;
  }
  std::string out;
  out.reserve(id.size());
  for (unsigned char c : id) {
    if (Unreserved(c) || c == ':' || c == '@') {
      out.push_back(static_cast<char>(c));
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (unsigned char c : v) {
    if (Unreserved(c)) {
      // A literal plus takes the last branch and becomes %2B, so it stays distinct from a space.
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::pair<std::string, std::string> splitRepoTag(std::string_view image) {
  // Must come before the colon search, which would otherwise take the colon inside a digest for
  // the start of a tag.
  if (image.find('@') != std::string_view::npos) return {std::string(image), ""};
  // Searching from the right passes over a registry port when a tag follows:
  // "localhost:5000/img:v2" splits before v2.
  size_t colon = image.rfind(':');
  if (colon == std::string_view::npos ||
      image.find('/', colon) != std::string_view::npos) {  // "host:5000/img": a port, no tag
    return {std::string(image), "latest"};
  }
  return {std::string(image.substr(0, colon)), std::string(image.substr(colon + 1))};
}

namespace {

// Finds the end of the JSON value that begins a buffer, as its bytes arrive. The state carries
// over between calls so that each byte is looked at once.
class ValueScanner {
 public:
  static constexpr size_t kIncomplete = std::string_view::npos;

  // The end of the value that starts at buf[0], or kIncomplete. `eof`: no byte will follow.
  size_t Next(std::string_view buf, bool eof) {
    // While one value is being scanned, the buffer may only grow at its end, because pos_ is an
    // index into it. Once the value is removed, Reset must follow.
    if (buf.empty()) return kIncomplete;
    char first = buf[0];
    if (first == '{' || first == '[' || first == '"') {
      // Brackets count only outside strings, and the result is one past the closing byte. In
      // {"a":"}"} the quoted brace is skipped and the last one, at index 8, gives 9.
      for (; pos_ < buf.size(); ++pos_) {
        char c = buf[pos_];
        if (in_string_) {
          // The flag outlives the call, so a backslash at the end of one chunk still escapes the
          // quote that begins the next.
          if (escape_) {
            escape_ = false;
          } else if (c == '\\') {
            escape_ = true;
          } else if (c == '"') {
            in_string_ = false;
            if (depth_ == 0) return ++pos_;  // a string on its own
          }
        } else if (c == '"') {
          in_string_ = true;
        } else if (c == '{' || c == '[') {
          ++depth_;
        } else if (c == '}' || c == ']') {
          // Braces and brackets share one count, so a mismatched pair such as {] also ends a value
          // here; the JSON parser then rejects it.
          if (--depth_ <= 0) return ++pos_;
        }
      }
      return kIncomplete;
    }
    // A bare token (number, true, false, null, or junk): it ends at a blank or a delimiter.
    if (std::string_view("}],:").find(first) != std::string_view::npos) return 1;
    // Starts at 1 because the first byte already belongs to the token. "42 {" stops at the blank
    // and returns 2.
    for (pos_ = std::max<size_t>(pos_, 1); pos_ < buf.size(); ++pos_) {
      if (std::string_view(" \t\r\n{}[],:\"").find(buf[pos_]) != std::string_view::npos) {
        return pos_;
      }
    }
    // More digits could follow in the next chunk, so a token that touches the end of the buffer is
    // complete only at eof.
    return eof ? buf.size() : kIncomplete;
  }

  void Reset() { *this = ValueScanner(); }

 private:
  size_t pos_ = 0;
  int depth_ = 0;
  bool in_string_ = false;
  bool escape_ = false;
};

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// Each round strips blanks, asks the scanner for a complete value and handles it; another chunk is
// read only when none is complete. One chunk may therefore hold several records, and one record
// may span many chunks.
Status ReadStream(base::http::Reader& body) {
  std::string buf;  // unread bytes; starts at a value boundary once blanks are skipped
  ValueScanner scan;
  bool eof = false;
  char chunk[16 << 10];
  for (;;) {
    size_t lead = 0;
    while (lead < buf.size() && Blank(buf[lead])) ++lead;
    if (lead > 0) buf.erase(0, lead);  // blanks come only between values: the scan is at 0
    size_t end = scan.Next(buf, eof);
    if (end != ValueScanner::kIncomplete) {
      std::string_view text = std::string_view(buf).substr(0, end);
      base::Result<Json> j = base::jsonfield::ParseText(text, kMaxStreamRecord);
      if (!j) return std::move(j).error().Wrap("decode stream record");
      // A well-formed value that is not a status record (an image-delete list, say) carries
      // no error to report; the stream goes on.
      statusRecord rec;
      if (base::jsonfield::Unmarshal(*j, rec) && !rec.error.empty()) {
        return Error(ErrorKind::kUnknown, "(remote) " + rec.error);
      }
      // text points into buf, so the erase has to wait until the record is parsed. The scanner's
      // offset belongs to the value just removed, hence the reset.
      buf.erase(0, end);
      scan.Reset();
      continue;
    }
    // The scanner has already run with eof set and found nothing complete, so an empty buffer is a
    // clean end and leftover bytes are a cut-off record.
    if (eof) {
      if (buf.empty()) return base::Ok();
      return Error(ErrorKind::kProtocol, "decode stream record: unexpected EOF");
    }
    // Tested only while a record is incomplete, so the limit bounds one record and not the whole
    // stream. The buffer can exceed it by at most one chunk.
    if (buf.size() > kMaxStreamRecord) {
      return Error(ErrorKind::kProtocol, "decode stream record: record too large");
    }
    TAMS_ASSIGN_OR_RETURN(size_t n, body.Read(chunk, sizeof chunk));
    if (n == 0) {
      eof = true;
    } else {
      buf.append(chunk, n);
    }
  }
}

Status Demultiplex(base::http::Reader& in, std::string& out, size_t limit) {
  char header[8];
  char chunk[32 << 10];
  for (;;) {
    Result<size_t> h = ReadFull(in, header, sizeof header);
    if (!h) return std::move(h).error().Wrap("read header");
    if (*h == 0) return base::Ok();
    if (*h < sizeof header) {
      return Error(base::http::kErrUnexpectedEof).Wrap("read header");
    }
    // Bytes 4 to 7 hold the payload length, most significant first: 00 00 01 02 gives 258. The
    // casts to unsigned char keep a byte such as 0xFF from sign-extending into the higher bits.
    uint32_t size = (uint32_t{static_cast<unsigned char>(header[4])} << 24) |
                    (uint32_t{static_cast<unsigned char>(header[5])} << 16) |
                    (uint32_t{static_cast<unsigned char>(header[6])} << 8) |
                    uint32_t{static_cast<unsigned char>(header[7])};
    // Checked before the payload is read, so an oversized frame adds nothing to out. Whatever out
    // held on entry counts towards the limit.
    if (out.size() + size > limit) {
      return Error(ErrorKind::kInvalidArgument,
                   "output longer than " + std::to_string(limit) + " bytes");
    }
    // A payload may be larger than chunk or arrive in pieces. want stops at the frame's end, so
    // the next header is not taken for payload; an empty frame skips the loop.
    while (size > 0) {
      size_t want = std::min<size_t>(size, sizeof chunk);
      Result<size_t> n = in.Read(chunk, want);
      if (!n) return std::move(n).error().Wrap("read body");
      if (*n == 0) return Error(base::http::kErrUnexpectedEof).Wrap("read body");
      out.append(chunk, *n);
      size -= static_cast<uint32_t>(*n);
    }
  }
}

Status ReadError(base::http::Response& resp) {
  // Docker answers 304 when a container is already started or already stopped, so the wanted state
  // holds.
  if (resp.status_code() == 304) return base::Ok();
  // Taken from the status before the body is read, so the kind stays right even when the body is
  // unreadable or not JSON.
  ErrorKind kind = KindOfStatus(resp.status_code());
  Result<std::string> body = resp.ReadAll(kMaxErrorBody);
  if (!body) {
    return Error(kind, "read error body: " + body.error().message() + " (" + resp.status() + ")");
  }
  ErrorBody eb;
  if (!base::jsonfield::Parse(*body, eb, kMaxErrorBody)) {
    return Error(kind, "[Docker] " + *body + " (" + resp.status() + ")");
  }
  return Error(kind, "[Docker] " + eb.message);
}

// http_ is built from options_, not from the moved-from parameter, so options_ must stay declared
// before http_ in the class.
Client::Client(ClientOptions options)
    : options_(std::move(options)),
      http_(base::http::ClientOptions{
          .dial = options_.dial,
          .max_idle_conns = options_.max_idle_conns,
          .idle_conn_timeout = options_.idle_conn_timeout,
      }) {
  if (options_.versioned) version_ = std::string(kApiVersion);
}

Client::~Client() = default;

std::unique_ptr<Client> Client::NewWithUnixSocket(std::string path, bool versioned) {
  return std::make_unique<Client>(ClientOptions{
      .dial = base::http::UnixDialer(std::move(path)),
      .versioned = versioned,
      .max_idle_conns = 3,
      .idle_conn_timeout = std::chrono::seconds(5),
  });
}

std::unique_ptr<Client> Client::NewServiceClient(std::string path) {
  return std::make_unique<Client>(ClientOptions{
      .dial = base::http::UnixDialer(std::move(path)),
      .versioned = true,
      .max_idle_conns = 1,
      .idle_conn_timeout = std::chrono::seconds(1),
  });
}

void Client::Close() { http_.CloseIdleConnections(); }

// Holds mu_ across the ping, so concurrent first requests wait for one negotiation instead of each
// sending their own. The ping uses http_ directly because Send itself calls BaseURL, which needs
// mu_.
std::string Client::BaseURL() {
  base::MutexLock l(&mu_);
  if (!options_.versioned) return std::string(kHost);
  if (!negotiated_) {
    // Ask the engine for its version once. A failed ping leaves the version as it is and is
    // retried by the next request; the request itself then reports the transport failure.
    base::http::Request ping{.method = "GET", .url = std::string(kHost) + "/_ping"};
    Result<std::unique_ptr<base::http::Response>> resp = http_.Do(std::move(ping));
    if (resp) {
      std::string engine((*resp)->header().Get("API-Version"));
      (void)(*resp)->ReadAll(1 << 16);
      // An answer of whatever status ends the negotiation; without a usable API-Version header,
      // version_ keeps its value.
      negotiated_ = true;
      auto theirs = ParseVersion(engine);
      auto ours = ParseVersion(version_);
      // Compares number pairs, not text: 1.9 is older than 1.43, though as a string it would sort
      // after it. An engine at 1.41 lowers the version, one at 1.44 leaves 1.43.
      if (theirs && ours && *theirs < *ours) version_ = engine;
    }
  }
  return std::string(kHost) + "/v" + version_;
}

std::string Client::BaseURLForTesting() { return BaseURL(); }

Result<std::unique_ptr<base::http::Response>> Client::Send(std::string_view method,
                                                           std::string_view path, Body body) {
  // The path check and the body encoding come before BaseURL, so a request that cannot be built
  // causes no ping.
  if (path.empty() || path[0] != '/') {
    return Error(ErrorKind::kInvalidArgument,
                 "create request: path \"" + std::string(path) + "\" does not begin with /");
  }
  base::http::Request req;
  req.method = std::string(method);
  switch (body.kind_) {
    case Body::Kind::kNone:
      break;
    case Body::Kind::kJson:
      // nlohmann reports text that is not UTF-8 by exception; it stops here.
      try {
        req.body = body.json_.dump();
      } catch (const Json::exception& e) {
        return Error(ErrorKind::kInvalidArgument, std::string("encode body: ") + e.what());
      }
      break;
    case Body::Kind::kStream:
      req.body_reader = body.reader_;
      req.content_length = body.length_;
      break;
  }
  req.url = BaseURL() + std::string(path);
  if (!body.empty()) req.header.Set("Content-Type", "application/json");
  // Goes by the prefix alone, so listing images carries the header just as pulling them does.
  if (path.starts_with("/images/")) req.header.Set("X-Registry-Auth", kEmptyRegistryAuth);
  Result<std::unique_ptr<base::http::Response>> resp = http_.Do(std::move(req));
  if (!resp) return std::move(resp).error().Wrap("do request");
  return resp;
}

// An empty decode selects the progress-stream reading used by Call without a result. With a
// decoder, the whole body is buffered, up to max_response_bytes, and then parsed.
Status Client::CallDecode(std::string_view method, std::string_view path, Body body,
                          const Decoder& decode) {
  TAMS_ASSIGN_OR_RETURN(std::unique_ptr<base::http::Response> resp,
                        Send(method, path, std::move(body)));
  int code = resp->status_code();
  // A 304 returns success from here before decode runs, so the caller's result keeps its initial
  // value.
  if (code < 200 || code > 299) return ReadError(*resp);
  if (decode) {
    Result<std::string> text = resp->ReadAll(options_.max_response_bytes);
    if (!text) return std::move(text).error().Wrap("decode resp");
    Result<Json> j = base::jsonfield::ParseText(*text, options_.max_response_bytes);
    if (!j) return std::move(j).error().Wrap("decode resp");
    if (Status st = decode(*j); !st) return std::move(st).error().Wrap("decode resp");
    return base::Ok();
  }
  // Docker sends the 2xx status before a pull has finished, so a later failure shows up only as an
  // error record in the body.
  if (Status st = ReadStream(*resp); !st) return std::move(st).error().Wrap("read resp");
  return base::Ok();
}

Status Client::Call(std::string_view method, std::string_view path, Body body) {
  return CallDecode(method, path, std::move(body), Decoder());
}

// The body is not interpreted, so an error record inside a 2xx answer goes unnoticed; use Call
// where that matters. The fixed buffer means max_response_bytes does not apply.
Status Client::CallDiscard(std::string_view method, std::string_view path, Body body) {
  TAMS_ASSIGN_OR_RETURN(std::unique_ptr<base::http::Response> resp,
                        Send(method, path, std::move(body)));
  int code = resp->status_code();
  if (code < 200 || code > 299) return ReadError(*resp);
  char buf[16 << 10];
  for (;;) {
    Result<size_t> n = resp->Read(buf, sizeof buf);
    if (!n) return std::move(n).error().Wrap("read resp");
    if (*n == 0) return base::Ok();
  }
}

Result<std::unique_ptr<base::http::Response>> Client::StreamRead(std::string_view method,
                                                                 std::string_view path, Body body) {
  TAMS_ASSIGN_OR_RETURN(std::unique_ptr<base::http::Response> resp,
                        Send(method, path, std::move(body)));
  int code = resp->status_code();
  if (code >= 200 && code <= 299) return resp;
  // Has to run before Close, since the error message is read from the body.
  Status st = ReadError(*resp);
  resp->Close();
  if (!st) return std::move(st).error();
  // 304 carries no stream: an empty one.
  return resp;
}

// The pull comes first because the engine's create call does not fetch a missing image. Call reads
// the pull's progress to its end, so the create starts only afterwards. An Image of "nginx" asks
// for fromImage=nginx&tag=latest.
Result<std::string> Client::RunContainer(const ContainerCreateRequest& req) {
  auto [repo, tag] = splitRepoTag(req.Image);
  if (Status st = Call(
          "POST", "/images/create?fromImage=" + QueryEscape(repo) + "&tag=" + QueryEscape(tag));
      !st) {
    return std::move(st).error().Wrap("pull image");
  }
  ContainerCreateResponse created;
  if (Status st = Call("POST", "/containers/create", Body::Json(req), &created); !st) {
    return std::move(st).error().Wrap("create container");
  }
  // An empty Id in the answer fails here instead of producing the path /containers//start.
  Result<std::string> id = PathSegment(created.Id);
  if (!id) return std::move(id).error().Wrap("start container");
  if (Status st = Call("POST", "/containers/" + *id + "/start"); !st) {
    return std::move(st).error().Wrap("start container");
  }
  // This is the id as the engine gave it. The escaped form is for paths only; passing that to
  // KillContainer would escape it twice.
  return created.Id;
}

Status Client::KillContainer(std::string_view id) {
  Result<std::string> seg = PathSegment(id);
  if (!seg) return std::move(seg).error().Wrap("kill container");
  if (Status st = Call("POST", "/containers/" + *seg + "/kill"); !st) {
    return std::move(st).error().Wrap("kill container");
  }
  return base::Ok();
}

Result<std::vector<ContainerSummary>> Client::ListContainers(bool all) {
  std::vector<ContainerSummary> out;
  if (Status st = Call("GET", all ? "/containers/json?all=true" : "/containers/json", Body(), &out);
      !st) {
    return std::move(st).error().Wrap("get containers");
  }
  return out;
}

Result<ContainerJSON> Client::InspectContainer(std::string_view id) {
  Result<std::string> seg = PathSegment(id);
  if (!seg) return std::move(seg).error().Wrap("get container");
  ContainerJSON out;
  if (Status st = Call("GET", "/containers/" + *seg + "/json", Body(), &out); !st) {
    return std::move(st).error().Wrap("get container");
  }
  return out;
}

// The order of the calls matters: the start needs the id from the create, and the exit code is
// final only once the command has ended, which the end of the output stream signals.
Result<std::string> Client::Exec(std::string_view id, const ContainerExecCreateRequest& req) {
  Result<std::string> seg = PathSegment(id);
  if (!seg) return std::move(seg).error().Wrap("create exec");
  ContainerExecCreateResponse created;
  if (Status st = Call("POST", "/containers/" + *seg + "/exec", Body::Json(req), &created); !st) {
    return std::move(st).error().Wrap("create exec");
  }
  Result<std::string> exec_id = PathSegment(created.Id);
  if (!exec_id) return std::move(exec_id).error().Wrap("start exec");
  Result<std::unique_ptr<base::http::Response>> stream =
      StreamRead("POST", "/exec/" + *exec_id + "/start", Body::Json(ContainerExecStartRequest{}));
  if (!stream) return std::move(stream).error().Wrap("start exec");
  std::string output;
  // Relies on Docker's framed output, which the engine sends only for an exec without a TTY. The
  // result is examined after the stream is closed, so a failure closes it too.
  Status demux = Demultiplex(**stream, output);
  (*stream)->Close();
  if (!demux) return std::move(demux).error().Wrap("demux output");
  ContainerExecInspect inspect;
  if (Status st = Call("GET", "/exec/" + *exec_id + "/json", Body(), &inspect); !st) {
    return std::move(st).error().Wrap("inspect exec");
  }
  // A failed Result carries no output, so the text goes into the message.
  if (inspect.ExitCode != 0) {
    return Error(ErrorKind::kUnknown,
                 "exec exit code: " + std::to_string(inspect.ExitCode) + "; output: " + output);
  }
  return output;
}

Result<std::vector<ImageSummary>> Client::ListImages() {
  std::vector<ImageSummary> out;
  // shared-size=1 makes the engine compute the space images share, which it otherwise leaves
  // uncalculated.
  if (Status st = Call("GET", "/images/json?shared-size=1", Body(), &out); !st) {
    return std::move(st).error().Wrap("get images");
  }
  return out;
}

Result<std::vector<Network>> Client::ListNetworks() {
  std::vector<Network> out;
  if (Status st = Call("GET", "/networks", Body(), &out); !st) {
    return std::move(st).error().Wrap("get networks");
  }
  return out;
}

Result<std::vector<Volume>> Client::ListVolumes() {
  // The engine wraps volumes in an object, unlike the bare arrays it returns for containers,
  // images and networks.
  VolumeListResponse out;
  if (Status st = Call("GET", "/volumes", Body(), &out); !st) {
    return std::move(st).error().Wrap("get volumes");
  }
  // A member of a local is not moved implicitly on return; without std::move the list would be
  // copied.
  return std::move(out.Volumes);
}

}  // namespace vodu::dockerclient
