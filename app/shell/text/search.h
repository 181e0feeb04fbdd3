// File: app/shell/text/search.h
//
// The search of the application's lists and the sizes they show.
//
//   if (app::text::ContainsIgnoringCase(volume.name, query)) ...   // "Web" finds "my-web-data"
//   std::string s = app::text::FormatByteCount(1'234'567);          // "1.2 MB"
//
// Thread safety: every function may be called from any thread.
#ifndef TAMS_APP_SHELL_TEXT_SEARCH_H_
#define TAMS_APP_SHELL_TEXT_SEARCH_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace app::text {

// Whether `text` holds `query`, both compared after Unicode case folding and normalisation form
// C, so letter case and the way an accented letter is written do not matter. An empty query is
// in every text.
bool ContainsIgnoringCase(std::string_view text, std::string_view query);

// A byte count as the desktop's file managers show sizes: decimal units, "1 byte", "532 bytes",
// then one decimal ("1.2 kB", "12.0 MB", "1.5 GB"); a negative count as its magnitude with a
// minus sign.
std::string FormatByteCount(int64_t bytes);

}  // namespace app::text

#endif  // TAMS_APP_SHELL_TEXT_SEARCH_H_
