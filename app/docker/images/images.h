// File: app/docker/images/images.h
//
// The Images page as plain data: the empty state, or the tagged section (no title) and the
// "Untagged" section with their rows, the subtitle of the listed images' size, each row's
// second line, buttons, tip and context menu, and what the copies put on the clipboard.
//
//   ImagesPage page = BuildImagesPage({.images = &imgs, .containers = &cs, .searchQuery = q,
//                                      .busy = &busy, .home = home, .nowSeconds = now,
//                                      .tipPending = prefs.tipsImageMountsShow});
//   std::vector<std::string> ids = ActionTargets(row.id, selection);   // then delete each
//
// Thread safety: pure functions.
#ifndef TAMS_APP_DOCKER_IMAGES_IMAGES_H_
#define TAMS_APP_DOCKER_IMAGES_IMAGES_H_

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/docker/pagekit/pagekit.h"
#include "app/state/docker/records.h"

namespace app::docker::images {

struct ImageRow {
  std::string id;
  std::string displayName;
  std::string secondLine;  // "12.0 MB, created 3 days ago"
  bool hasTags = false;    // any tag, "<none>:<none>" too: the open button and "Open"
  bool inUse = false;      // a running container uses it
  bool busy = false;       // a deletion runs
  bool openEnabled = false;
  bool deleteEnabled = false;
  std::string deleteHelp;  // "Image in use" or "Delete image"
  bool showsTip = false;   // the open button carries the direct-access tip
  std::string folderPath;  // ~/Tamsider/docker/images/<displayName>
  bool operator==(const ImageRow&) const = default;
};

struct ImagesPage {
  std::optional<EmptyState> empty;      // set: no list and no subtitle
  std::vector<ImageRow> tagged;         // the section without a title
  std::vector<ImageRow> untagged;       // "Untagged"
  std::optional<std::string> subtitle;  // "110.0 MB total"
};

struct ImagesInputs {
  const std::vector<DKImage>* images = nullptr;  // the central state's order
  const std::optional<std::vector<DKContainer>>* containers = nullptr;
  std::string searchQuery;
  const std::set<std::string>* busy = nullptr;  // ids with a deletion running
  std::string home;
  double nowSeconds = 0;
  bool tipPending = true;  // the "tips_imageMountsShow" setting
};

ImagesPage BuildImagesPage(const ImagesInputs& in);

// The search: the id (with its "sha256:") or any tag holds the query, ignoring case.
bool MatchesSearch(const DKImage& image, const std::string& query);
// Tagged: a first tag other than "<none>:<none>".
bool IsTagged(const DKImage& image);
std::string ImagesDir(const std::string& home);

enum class MenuAction { kNone, kOpen, kDelete, kCopyTag, kCopyId, kCopyPath };
std::vector<MenuItem<MenuAction>> ContextMenu(const ImageRow& row);
// A double click opens the folder only for an image with tags.
bool DoubleClickOpens(const ImageRow& row);

// What the copies put on the clipboard.
std::string CopyTagText(const ImageRow& row);  // the display name (a short id when untagged)
std::string CopyIdText(const ImageRow& row);   // the id without "sha256:"
std::string CopyPathText(const ImageRow& row);

// The log line written for each target as its deletion starts (no confirmation is asked).
std::string DeleteLogLine(const std::string& id);

// The tip's texts.
inline constexpr char kTipTitle[] = "New: Direct image access";
inline constexpr char kTipText[] = "Explore image files in the file manager and other tools";

}  // namespace app::docker::images

#endif  // TAMS_APP_DOCKER_IMAGES_IMAGES_H_
