/*
 * Builds the images page as plain data: it filters the engine's images, splits them into tagged
 * and untagged rows and sums their sizes. MakeRow settles each row's texts and enabled states
 * once, and the menu and copy functions then read the finished ImageRow instead of the image
 * record.
 */
#include "app/docker/images/images.h"

#include "app/shell/text/search.h"

namespace app::docker::images {
namespace {

// Only running containers count, matched by image id and not by tag. An unknown container list
// gives false, so it does not block deletion.
bool InUse(const DKImage& image, const std::optional<std::vector<DKContainer>>& containers) {
  if (!containers) return false;
  for (const DKContainer& c : *containers) {
    if (c.imageId == image.id && c.state == "running") return true;
  }
  return false;
}

// Both in.containers and in.home must be set up by the caller: the pointer is followed without a
// test, whereas a null busy set just means nothing is busy.
ImageRow MakeRow(const DKImage& image, const ImagesInputs& in, bool first_tagged) {
  ImageRow r;
  r.id = image.id;
  r.displayName = image.displayName();
  r.secondLine =
      text::FormatByteCount(image.size) + ", created " + image.createdText(in.nowSeconds);
  r.hasTags = image.repoTags && !image.repoTags->empty();
  r.inUse = InUse(image, *in.containers);
  r.busy = in.busy != nullptr && in.busy->count(image.id) > 0;
  r.openEnabled = r.hasTags && !r.busy;
  r.deleteEnabled = !r.busy && !r.inUse;
  r.deleteHelp = r.inUse ? "Image in use" : "Delete image";
  r.showsTip = first_tagged && in.tipPending && r.hasTags;
  r.folderPath = ImagesDir(in.home) + "/" + r.displayName;
  return r;
}

// Sizes come from the engine: a sum past the range stays at its end instead of wrapping.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t out;
  // Addition overflows only when both numbers have the same sign, so the sign of b alone tells
  // which end was passed.
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? INT64_MAX : INT64_MIN;
  return out;
}

}  // namespace

bool MatchesSearch(const DKImage& image, const std::string& query) {
  if (query.empty() || text::ContainsIgnoringCase(image.id, query)) return true;
  if (image.repoTags) {
    for (const std::string& t : *image.repoTags) {
      if (text::ContainsIgnoringCase(t, query)) return true;
    }
  }
  return false;
}

bool IsTagged(const DKImage& image) {
  return image.repoTags && !image.repoTags->empty() && (*image.repoTags)[0] != "<none>:<none>";
}

std::string ImagesDir(const std::string& home) { return home + "/Tamsider/docker/images"; }

ImagesPage BuildImagesPage(const ImagesInputs& in) {
  ImagesPage page;
  std::vector<const DKImage*> shown;
  for (const DKImage& i : *in.images) {
    if (MatchesSearch(i, in.searchQuery)) shown.push_back(&i);
  }
  if (shown.empty()) {
    page.empty = in.searchQuery.empty() ? EmptyState{"No Images", "doc.zipper", std::nullopt}
                                        : NoResultsState();
    return page;
  }
  int64_t total = 0;
  for (const DKImage* i : shown) {
    // Each image adds its size less the shared part: 500 with 200 shared adds 300, and 500 with -1
    // adds 500.
    total = SaturatingAdd(total, i->size);
    // The engine reports -1 for a shared size it did not compute: nothing is shared then.
    total = SaturatingAdd(total, i->sharedSize <= 0 ? 0 : -i->sharedSize);
    if (IsTagged(*i)) {
      // The tagged list is still empty when this argument is evaluated, so just the first tagged
      // row can show the tip.
      page.tagged.push_back(MakeRow(*i, in, page.tagged.empty()));
    } else {
      page.untagged.push_back(MakeRow(*i, in, false));
    }
  }
  page.subtitle = text::FormatByteCount(total) + " total";
  return page;
}

std::vector<MenuItem<MenuAction>> ContextMenu(const ImageRow& row) {
  return {
      {"Open", "folder", MenuAction::kOpen, row.hasTags && !row.busy},
      {},
      {"Delete", "trash.fill", MenuAction::kDelete, !row.busy && !row.inUse},
      {},
      {"Copy Tag", "doc.on.doc", MenuAction::kCopyTag, true},
      {"Copy ID", "doc.on.doc", MenuAction::kCopyId, true},
      {"Copy Path", "", MenuAction::kCopyPath, true},
  };
}

bool DoubleClickOpens(const ImageRow& row) { return row.hasTags; }

std::string CopyTagText(const ImageRow& row) { return row.displayName; }

std::string CopyIdText(const ImageRow& row) {
  std::string id = row.id;
  static constexpr std::string_view kPrefix = "sha256:";
  // Removes each occurrence, searching again from the start after an erase, until none is left.
  for (size_t at; (at = id.find(kPrefix)) != std::string::npos;) id.erase(at, kPrefix.size());
  return id;
}

std::string CopyPathText(const ImageRow& row) { return row.folderPath; }

std::string DeleteLogLine(const std::string& id) { return "remove image " + id; }

}  // namespace app::docker::images
