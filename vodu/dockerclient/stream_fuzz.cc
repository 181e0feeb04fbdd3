// Fuzzes what the Docker client reads from the engine: progress streams, multiplexed output
// streams and JSON records. Checks that reading does not depend on how the bytes are split into
// reads, and that every record it decodes encodes to JSON that decodes to the same record.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vodu/dockerclient/client.h"
#include "vodu/dockerclient/records.h"

namespace {

using vodu::dockerclient::ContainerJSON;
using vodu::dockerclient::ContainerSummary;
using vodu::dockerclient::Network;
using vodu::dockerclient::SystemDf;
using vodu::dockerclient::Volume;

class Pieces final : public base::http::Reader {
 public:
  Pieces(std::string_view data, size_t step) : data_(data), step_(step) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min({n, step_, data_.size() - pos_});
    memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string_view data_;
  size_t step_;
  size_t pos_ = 0;
};

std::string Outcome(const base::Status& st) { return st ? "ok" : st.error().message(); }

template <class T>
void RoundTrip(std::string_view text) {
  T rec;
  if (!base::jsonfield::Parse(text, rec, 1 << 20)) return;
  std::string once = base::jsonfield::EncodeText(rec);
  T again;
  if (!base::jsonfield::Parse(once, again, 1 << 20)) abort();
  if (base::jsonfield::EncodeText(again) != once) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);
  size_t step = data[1] % 7 + 1;
  switch (data[0] % 3) {
    case 0: {
      Pieces whole(in, SIZE_MAX), split(in, step);
      if (Outcome(vodu::dockerclient::ReadStream(whole)) !=
          Outcome(vodu::dockerclient::ReadStream(split))) {
        abort();
      }
      break;
    }
    case 1: {
      Pieces whole(in, SIZE_MAX), split(in, step);
      std::string a, b;
      base::Status sa = vodu::dockerclient::Demultiplex(whole, a, 1 << 20);
      base::Status sb = vodu::dockerclient::Demultiplex(split, b, 1 << 20);
      if (Outcome(sa) != Outcome(sb) || a != b) abort();
      break;
    }
    default:
      RoundTrip<ContainerJSON>(in);
      RoundTrip<std::vector<ContainerSummary>>(in);
      RoundTrip<std::vector<Network>>(in);
      RoundTrip<Volume>(in);
      RoundTrip<SystemDf>(in);
      break;
  }
  return 0;
}
