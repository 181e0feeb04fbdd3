#include "app/state/uievent/decoder.h"

#include <utility>

#include "base/log.h"

namespace app {

UIEventDecoder::UIEventDecoder(shell::uievents::DaemonManager& dm,
                               std::function<void(const std::string&)> log)
    : log_(std::move(log)),
      documents_(
          dm.documents.subscribe([this](const shell::uievents::UIDocument& d) { Decode(d); })) {}

UIEventDecoder::Counts UIEventDecoder::counts() const {
  base::MutexLock l(&mu_);
  return counts_;
}

void UIEventDecoder::Decode(const shell::uievents::UIDocument& d) {
  base::Result<UIEvent> decoded = DecodeUIEvent(d.document);
  if (!decoded) {
    {
      base::MutexLock l(&mu_);
      counts_.decodeErrors++;
    }
    std::string line = "Failed to decode notification " + d.notification +
                       " - error = " + decoded.error().message();
    if (log_) {
      log_(line);
    } else {
      base::LogError(line);
    }
    uiEventErrors.send(decoded.error());
    return;
  }
  {
    base::MutexLock l(&mu_);
    counts_.events++;
  }
  uiEvents.send(*decoded);
}

}  // namespace app
