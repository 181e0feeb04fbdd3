/*
 * Stores the TCP settings and dispatches generic option objects to them by runtime type. A write
 * passes through SetOption, which tries the known types in turn, checks or clamps the value, and
 * stores it under the exclusive lock on mu_. Reads come back either through Option, which fills in
 * the caller's object, or through typed getters that return copies; both hold mu_ shared. A
 * setting written by SetOption is therefore seen by the next read on either path, and a request
 * matching no known type ends in ErrUnknownProtocolOption.
 */
#include "pkg/tcpip/transport/tcp/protocol_options.h"

#include <algorithm>

namespace pkg::tcpip::transport::tcp {

namespace {

// The pointer form of dynamic_cast yields null on a mismatch instead of throwing, which lets
// callers use the result directly as an if condition. The overload below does the same for options
// that are filled in, so it keeps the object mutable.
template <class T>
const T* As(const SettableTransportProtocolOption& o) {
  return dynamic_cast<const T*>(&o);
}
template <class T>
T* As(GettableTransportProtocolOption& o) {
  return dynamic_cast<T*>(&o);
}

// Bounds may coincide, so 1, 1, 1 passes, while 0, 1, 2 fails on the strict lower bound and 10,
// 20, 19 fails because the default exceeds the maximum.
bool ValidRange(int min, int def, int max) { return 0 < min && min <= def && def <= max; }

}  // namespace

// Each branch locks only for its own store, and the guard releases mu_ on return. A new option
// type needs a branch here and one in Option, or it can be set but not read back.
Error protocolOptions::SetOption(const SettableTransportProtocolOption& o) {
  if (auto* v = As<TCPSACKEnabled>(o)) {
    sync::MutexLock<sync::RWMutex> l(&mu_);
    sackEnabled_ = v->value;
    return kNoError;
  }
  if (auto* v = As<TCPRecovery>(o)) {
    sync::MutexLock<sync::RWMutex> l(&mu_);
    recovery_ = v->value;
    return kNoError;
  }
  if (auto* v = As<TCPDelayEnabled>(o)) {
    sync::MutexLock<sync::RWMutex> l(&mu_);
    delayEnabled_ = v->value;
    return kNoError;
  }
  if (auto* v = As<TCPSendBufferSizeRangeOption>(o)) {
    // The check reads only the request, so it runs before locking; a refusal leaves all three
    // stored bounds untouched.
    if (!ValidRange(v->min, v->default_size, v->max)) return ErrInvalidOptionValue;
    sync::MutexLock<sync::RWMutex> l(&mu_);
    sendMin_ = v->min;
    sendDefault_ = v->default_size;
    sendMax_ = v->max;
    return kNoError;
  }
  if (auto* v = As<TCPReceiveBufferSizeRangeOption>(o)) {
    if (!ValidRange(v->min, v->default_size, v->max)) return ErrInvalidOptionValue;
    sync::MutexLock<sync::RWMutex> l(&mu_);
    recvMin_ = v->min;
    recvDefault_ = v->default_size;
    recvMax_ = v->max;
    return kNoError;
  }
  if (auto* v = As<CongestionControlOption>(o)) {
    // The list of names is const, so the search needs no lock. The comparison is exact, so "Cubic"
    // does not match "cubic".
    if (std::find(availableCongestionControl_.begin(), availableCongestionControl_.end(),
                  v->value) == availableCongestionControl_.end()) {
      return ErrNoSuchFile;
    }
    sync::MutexLock<sync::RWMutex> l(&mu_);
    congestionControl_ = v->value;
    return kNoError;
  }
  if (auto* v = As<TCPModerateReceiveBufferOption>(o)) {
    sync::MutexLock<sync::RWMutex> l(&mu_);
    moderateReceiveBuffer_ = v->value;
    return kNoError;
  }
  if (auto* v = As<TCPLingerTimeoutOption>(o)) {
    sync::MutexLock<sync::RWMutex> l(&mu_);
    // Negative durations clamp to zero instead of failing: -1 s is stored as 0 and the caller
    // still gets kNoError.
    lingerTimeout_ = std::max(v->value, Duration(0));
    return kNoError;
  }
  if (auto* v = As<TCPTimeWaitTimeoutOption>(o)) {
    sync::MutexLock<sync::RWMutex> l(&mu_);
    timeWaitTimeout_ = std::max(v->value, Duration(0));
    return kNoError;
  }
  if (auto* v = As<TCPTimeWaitReuseOption>(o)) {
    // The constant is the highest defined mode, 2, so 3 is refused. A further mode would have to
    // raise this bound.
    if (v->value > kTimeWaitReuseLoopbackOnly) return ErrInvalidOptionValue;
    sync::MutexLock<sync::RWMutex> l(&mu_);
    timeWaitReuse_ = v->value;
    return kNoError;
  }
  if (auto* v = As<TCPMinRTOOption>(o)) {
    // The lock comes before the checks here because the limit is itself a guarded field. Comparing
    // outside the lock would let another thread change maxRTO_ between the comparison and the
    // store.
    sync::MutexLock<sync::RWMutex> l(&mu_);
    if (v->value < Duration(0)) {
      minRTO_ = kDefaultMinRTO;
      return kNoError;
    }
    // Equality is allowed: with the default maximum of 120 s, 120 s is stored and 121 s is
    // refused.
    if (v->value > maxRTO_) return ErrInvalidOptionValue;
    minRTO_ = v->value;
    return kNoError;
  }
  if (auto* v = As<TCPMaxRTOOption>(o)) {
    sync::MutexLock<sync::RWMutex> l(&mu_);
    if (v->value < Duration(0)) {
      maxRTO_ = kDefaultMaxRTO;
      return kNoError;
    }
    // Mirror of the minimum's check: with the default minimum of 200 ms, 100 ms is refused and 2 s
    // is stored.
    if (v->value < minRTO_) return ErrInvalidOptionValue;
    maxRTO_ = v->value;
    return kNoError;
  }
  if (auto* v = As<TCPMaxRetriesOption>(o)) {
    sync::MutexLock<sync::RWMutex> l(&mu_);
    maxRetries_ = static_cast<uint32_t>(v->value);
    return kNoError;
  }
  if (auto* v = As<TCPAlwaysUseSynCookies>(o)) {
    sync::MutexLock<sync::RWMutex> l(&mu_);
    alwaysUseSynCookies_ = v->value;
    return kNoError;
  }
  if (auto* v = As<TCPSynRetriesOption>(o)) {
    if (v->value < 1) return ErrInvalidOptionValue;
    sync::MutexLock<sync::RWMutex> l(&mu_);
    synRetries_ = v->value;
    return kNoError;
  }
  return ErrUnknownProtocolOption;
}

// One shared lock covers the whole dispatch, so the fields of a range come from the same write.
Error protocolOptions::Option(GettableTransportProtocolOption& o) const {
  sync::ReaderLock<sync::RWMutex> l(&mu_);
  if (auto* v = As<TCPSACKEnabled>(o)) {
    v->value = sackEnabled_;
  } else if (auto* v = As<TCPRecovery>(o)) {
    v->value = recovery_;
  } else if (auto* v = As<TCPDelayEnabled>(o)) {
    v->value = delayEnabled_;
  } else if (auto* v = As<TCPSendBufferSizeRangeOption>(o)) {
    v->min = sendMin_;
    v->default_size = sendDefault_;
    v->max = sendMax_;
  } else if (auto* v = As<TCPReceiveBufferSizeRangeOption>(o)) {
    v->min = recvMin_;
    v->default_size = recvDefault_;
    v->max = recvMax_;
  } else if (auto* v = As<CongestionControlOption>(o)) {
    v->value = congestionControl_;
  } else if (auto* v = As<TCPAvailableCongestionControlOption>(o)) {
    std::string s;
    for (const auto& n : availableCongestionControl_) {
      // The separator goes in only once something has been written, giving "reno cubic" with no
      // leading or trailing space.
      if (!s.empty()) s += ' ';
      s += n;
    }
    v->value = s;
  } else if (auto* v = As<TCPModerateReceiveBufferOption>(o)) {
    v->value = moderateReceiveBuffer_;
  } else if (auto* v = As<TCPLingerTimeoutOption>(o)) {
    v->value = lingerTimeout_;
  } else if (auto* v = As<TCPTimeWaitTimeoutOption>(o)) {
    v->value = timeWaitTimeout_;
  } else if (auto* v = As<TCPTimeWaitReuseOption>(o)) {
    v->value = timeWaitReuse_;
  } else if (auto* v = As<TCPMinRTOOption>(o)) {
    v->value = minRTO_;
  } else if (auto* v = As<TCPMaxRTOOption>(o)) {
    v->value = maxRTO_;
  } else if (auto* v = As<TCPMaxRetriesOption>(o)) {
    v->value = maxRetries_;
  } else if (auto* v = As<TCPAlwaysUseSynCookies>(o)) {
    v->value = alwaysUseSynCookies_;
  } else if (auto* v = As<TCPSynRetriesOption>(o)) {
    v->value = synRetries_;
  } else {
    // Reached without writing to the caller's object.
    return ErrUnknownProtocolOption;
  }
  return kNoError;
}

// Generates one locked getter per setting. The return value is copied before the guard is
// destroyed, which matters for the string: a reference would outlive the lock.
#define PKG_TCP_READ(type, name, field)      \
  type protocolOptions::name() const {       \
    sync::ReaderLock<sync::RWMutex> l(&mu_); \
    return field;                            \
  }
PKG_TCP_READ(bool, sackEnabled, sackEnabled_)
PKG_TCP_READ(int32_t, recovery, recovery_)
PKG_TCP_READ(bool, delayEnabled, delayEnabled_)
PKG_TCP_READ(bool, alwaysUseSynCookies, alwaysUseSynCookies_)
PKG_TCP_READ(std::string, congestionControl, congestionControl_)
PKG_TCP_READ(bool, moderateReceiveBuffer, moderateReceiveBuffer_)
PKG_TCP_READ(Duration, lingerTimeout, lingerTimeout_)
PKG_TCP_READ(Duration, timeWaitTimeout, timeWaitTimeout_)
PKG_TCP_READ(uint8_t, timeWaitReuse, timeWaitReuse_)
PKG_TCP_READ(Duration, minRTO, minRTO_)
PKG_TCP_READ(Duration, maxRTO, maxRTO_)
PKG_TCP_READ(uint32_t, maxRetries, maxRetries_)
PKG_TCP_READ(uint8_t, synRetries, synRetries_)
#undef PKG_TCP_READ

TCPSendBufferSizeRangeOption protocolOptions::sendBufferSize() const {
  TCPSendBufferSizeRangeOption r;
  // All three bounds are copied under one lock hold, so a concurrent SetOption cannot leave a mix
  // of old and new bounds in the result.
  sync::ReaderLock<sync::RWMutex> l(&mu_);
  r.min = sendMin_;
  r.default_size = sendDefault_;
  r.max = sendMax_;
  return r;
}

TCPReceiveBufferSizeRangeOption protocolOptions::recvBufferSize() const {
  TCPReceiveBufferSizeRangeOption r;
  sync::ReaderLock<sync::RWMutex> l(&mu_);
  r.min = recvMin_;
  r.default_size = recvDefault_;
  r.max = recvMax_;
  return r;
}

}  // namespace pkg::tcpip::transport::tcp
