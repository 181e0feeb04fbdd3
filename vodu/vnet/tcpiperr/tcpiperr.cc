/*
 * Turns an error kind of the user-mode stack into a service error through a table built once. The
 * first Tag call fills the table with the stack's text and the kind chosen by KindOf for each kind
 * number. Later calls index it by that number, and ToError builds its error from the entry found.
 */
#include "vodu/vnet/tcpiperr/tcpiperr.h"

#include <array>
#include <string>

namespace vodu::vnet::tcpiperr {
namespace {

namespace tcpip = pkg::tcpip;

// A stack kind without a case here silently becomes kIo. Similar names can differ:
// ErrNoPortAvailable is kUnavailable, but ErrPortInUse is kAlreadyExists.
base::ErrorKind KindOf(tcpip::Error e) {
  using K = base::ErrorKind;
  switch (e.kind()) {
    case tcpip::ErrorKind::ErrConnectionRefused:
    case tcpip::ErrorKind::ErrNetworkUnreachable:
    case tcpip::ErrorKind::ErrHostUnreachable:
    case tcpip::ErrorKind::ErrHostDown:
    case tcpip::ErrorKind::ErrNoNet:
    case tcpip::ErrorKind::ErrWouldBlock:
    case tcpip::ErrorKind::ErrNoBufferSpace:
    case tcpip::ErrorKind::ErrNoPortAvailable:
      return K::kUnavailable;
    case tcpip::ErrorKind::ErrTimeout:
      return K::kTimeout;
    case tcpip::ErrorKind::ErrClosedForReceive:
    case tcpip::ErrorKind::ErrClosedForSend:
    case tcpip::ErrorKind::ErrConnectionReset:
    case tcpip::ErrorKind::ErrConnectionAborted:
    case tcpip::ErrorKind::ErrAborted:
    case tcpip::ErrorKind::ErrNotConnected:
      return K::kClosed;
    case tcpip::ErrorKind::ErrBadAddress:
    case tcpip::ErrorKind::ErrBadLocalAddress:
    case tcpip::ErrorKind::ErrBadBuffer:
    case tcpip::ErrorKind::ErrInvalidOptionValue:
    case tcpip::ErrorKind::ErrInvalidPortRange:
    case tcpip::ErrorKind::ErrDestinationRequired:
    case tcpip::ErrorKind::ErrMessageTooLong:
    case tcpip::ErrorKind::ErrMalformedHeader:
    case tcpip::ErrorKind::ErrMissingRequiredFields:
      return K::kInvalidArgument;
    case tcpip::ErrorKind::ErrPortInUse:
    case tcpip::ErrorKind::ErrDuplicateAddress:
    case tcpip::ErrorKind::ErrDuplicateNICID:
    case tcpip::ErrorKind::ErrAlreadyBound:
    case tcpip::ErrorKind::ErrAlreadyConnected:
    case tcpip::ErrorKind::ErrAlreadyConnecting:
      return K::kAlreadyExists;
    case tcpip::ErrorKind::ErrNotSupported:
    case tcpip::ErrorKind::ErrQueueSizeNotSupported:
    case tcpip::ErrorKind::ErrAddressFamilyNotSupported:
    case tcpip::ErrorKind::ErrUnknownProtocol:
    case tcpip::ErrorKind::ErrUnknownProtocolOption:
      return K::kUnimplemented;
    case tcpip::ErrorKind::ErrNotPermitted:
      return K::kPermissionDenied;
    case tcpip::ErrorKind::ErrUnknownNICID:
    case tcpip::ErrorKind::ErrUnknownDevice:
    case tcpip::ErrorKind::ErrNoSuchFile:
      return K::kNotFound;
    default:
      return K::kIo;
  }
}

struct Tags {
  // The tags are built from pointers into these strings, so a filled Tags must stay in place: a
  // short string may keep its characters inside itself.
  std::array<std::string, tcpip::kErrorKindCount + 1> texts;
  std::array<base::ErrorTag, tcpip::kErrorKindCount + 1> tags;
  Tags() {
    // The bound is inclusive, matching the + 1 in the array sizes: numbers 0 to kErrorKindCount
    // have an entry.
    for (int i = 0; i <= tcpip::kErrorKindCount; i++) {
      tcpip::Error e(static_cast<tcpip::ErrorKind>(i));
      texts[i] = std::string(e.String());
      tags[i] = base::ErrorTag{texts[i].c_str(), KindOf(e)};
    }
  }
};

const Tags& AllTags() {
  // Never destroyed, so references from Tag stay valid during process exit. The static is
  // initialised once even when threads race to it.
  static const Tags* t = new Tags();
  return *t;
}

}  // namespace

const base::ErrorTag& Tag(tcpip::Error e) { return AllTags().tags[static_cast<size_t>(e.kind())]; }

base::Error ToError(tcpip::Error e) { return base::Error(Tag(e)); }

}  // namespace vodu::vnet::tcpiperr
