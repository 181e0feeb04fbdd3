// File: vodu/vnet/services/hcontrol/gob/rpc.h
//
// Go's net/rpc framing over gob streams: each call is a request header and the argument, each
// answer a response header and the reply, all values of one gob stream per direction.
//
//   request   Request  {ServiceMethod string; Seq uint}                 then the argument
//   response  Response {ServiceMethod string; Seq uint; Error string}   then the reply (an
//                                                                       empty struct on error)
//
//   MessageReader in(*conn, dec);
//   TAMS_ASSIGN_OR_RETURN(gob::Value h, in.Next());
//   TAMS_ASSIGN_OR_RETURN(RequestHeader req, ToRequest(h));
//   TAMS_ASSIGN_OR_RETURN(gob::Value arg, in.Next());
//   TAMS_ASSIGN_OR_RETURN(gob::Value fit, Conform(arg, ForwardSpecType()));
//
// `Conform` is how a Go receiver fills a variable of a local type from a value of the peer's
// type: kinds must agree (int with int, uint with uint, structs with structs...), struct fields
// match by name, fields only the peer knows are dropped, fields only we know stay zero, and a
// struct that shares no field with a non-empty peer struct is a mismatch. Errors (kProtocol) name
// both types.
//
// Thread safety: as gob.h; a MessageReader belongs to one reading task.
#ifndef TAMS_VODU_VNET_SERVICES_HCONTROL_GOB_RPC_H_
#define TAMS_VODU_VNET_SERVICES_HCONTROL_GOB_RPC_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/http/stream.h"
#include "vodu/vnet/services/hcontrol/gob/gob.h"

namespace vodu::vnet::services::hcsrv::gob {

// The peer closed its side between two messages.
inline constexpr base::ErrorTag kErrStreamEnd{"EOF", base::ErrorKind::kClosed};

struct RequestHeader {
  std::string ServiceMethod;
  uint64_t Seq = 0;
};
struct ResponseHeader {
  std::string ServiceMethod;
  uint64_t Seq = 0;
  std::string Error;
};

TypeRef RequestType();
TypeRef ResponseType();
Value ToValue(const RequestHeader& h);
Value ToValue(const ResponseHeader& h);
base::Result<RequestHeader> ToRequest(const Value& v);
base::Result<ResponseHeader> ToResponse(const Value& v);

base::Result<Value> Conform(const Value& v, const TypeRef& want);

// Field access on a conformed struct (a zero struct holds no fields: zero results).
std::string StringField(const Value& s, std::string_view name);
int64_t IntField(const Value& s, std::string_view name);
bool BoolField(const Value& s, std::string_view name);
// The field's value, or null when it is zero / absent.
const Value* SentField(const Value& s, std::string_view name);

// Reads the messages of one gob stream from `r`, through a buffer of its own.
class MessageReader {
 public:
  // `r` and `dec` must outlive the reader.
  MessageReader(base::http::Reader& r, Decoder& dec) : r_(r), dec_(dec) {}
  // The next value; type definitions on the way go into the decoder. Errors: kErrStreamEnd when
  // the stream ends between messages; "gob: unexpected EOF" inside one; the decoder's errors;
  // the reader's errors.
  base::Result<Value> Next();

 private:
  base::Status fill(size_t need);
  base::http::Reader& r_;
  Decoder& dec_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0;
};

}  // namespace vodu::vnet::services::hcsrv::gob

#endif  // TAMS_VODU_VNET_SERVICES_HCONTROL_GOB_RPC_H_
