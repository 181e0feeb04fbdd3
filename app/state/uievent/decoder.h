// File: app/state/uievent/decoder.h
//
// `UIEventDecoder`: the service's UI events as records. It takes the documents the service
// process manager publishes (app/shell/uievents), decodes each (DecodeUIEvent) and publishes
// the result on two fan-out streams of its own.
//
//   shell::uievents::DaemonManager dm({...});
//   UIEventDecoder decoder(dm, Log);
//   auto s1 = decoder.uiEvents.subscribe([&](const UIEvent& e) { vm.postUIEvent(e); });
//   auto s2 = decoder.uiEventErrors.subscribe([&](const base::Error& e) { ... });
//   dm.subscribeUIEvents();
//
// A document that does not decode is logged as "Failed to decode notification " + the
// notification's text + " - error = " + the error, and the error is sent on `uiEventErrors`; a
// decoded one is sent on `uiEvents`. The document itself is never logged.
//
// Threads: decoding and publishing happen on the thread that publishes the document (the
// manager's reader), one document at a time, before the manager counts the signal as seen.
// Subscribers must hand work over to their own thread. The manager must outlive the decoder.
#ifndef TAMS_APP_STATE_UIEVENT_DECODER_H_
#define TAMS_APP_STATE_UIEVENT_DECODER_H_

#include <cstdint>
#include <functional>
#include <string>

#include "app/shell/uievents/uievents.h"
#include "app/state/uievent/uievent.h"
#include "base/error.h"
#include "base/mutex.h"

namespace app {

class UIEventDecoder {
 public:
  // Subscribes to `dm`'s documents at once. `log` takes the lines of documents that fail
  // (null: base::LogError).
  explicit UIEventDecoder(shell::uievents::DaemonManager& dm,
                          std::function<void(const std::string&)> log = {});
  UIEventDecoder(const UIEventDecoder&) = delete;
  UIEventDecoder& operator=(const UIEventDecoder&) = delete;

  shell::uievents::Broadcast<UIEvent> uiEvents;
  shell::uievents::Broadcast<base::Error> uiEventErrors;

  // Counters for tests: documents that did not decode, and events published.
  struct Counts {
    uint64_t decodeErrors = 0, events = 0;
  };
  Counts counts() const;

 private:
  void Decode(const shell::uievents::UIDocument& d);

  const std::function<void(const std::string&)> log_;
  mutable base::Mutex mu_;
  Counts counts_ TAMS_GUARDED_BY(mu_);
  // Last: it ends first, and waits for a document being decoded.
  shell::uievents::Broadcast<shell::uievents::UIDocument>::Subscription documents_;
};

}  // namespace app

#endif  // TAMS_APP_STATE_UIEVENT_DECODER_H_
