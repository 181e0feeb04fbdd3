/*
 * Turns the volume, container and disk-usage records into the rows, sections and texts of a page,
 * and checks the name for a new volume. BuildVolumesPage filters the volumes by the search, joins
 * them by name with two look-ups built once per call, and lets MakeRow fill a row for one of two
 * sections. The look-ups hold views and pointers into the input records, so those must stay alive
 * and unchanged while a page is built. CreateVolumeRequest asks CheckVolumeName, so a request
 * exists exactly when Create is enabled.
 */
#include "app/docker/volumes/volumes.h"

#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "app/shell/text/search.h"
#include "app/ui/palette/palette.h"

namespace app::docker::volumes {
namespace {

// The disk-usage entries by volume name, the first of each name, made once per page: a look-up
// per row instead of a scan of the whole list.
using SizeIndex = std::unordered_map<std::string_view, const DKVolume*>;

// Keys view the names inside `df` and values point at its entries, so the index must not outlive
// the record. Without a record the index is empty and every look-up misses.
SizeIndex IndexSizes(const std::optional<DKSystemDf>& df) {
  SizeIndex out;
  if (!df) return out;
  out.reserve(df->volumes.size());
  // emplace leaves an existing key alone, which is what makes the first entry win: "a" with
  // 1'200'000 and later "a" with 5 keeps 1'200'000.
  for (const DKVolume& v : df->volumes) out.emplace(v.name, &v);
  return out;
}

// Null means no entry at all. An entry may still lack usageData, so callers that want a size must
// check that too.
const DKVolume* UsageEntry(const std::string& name, const SizeIndex& sizes) {
  auto it = sizes.find(name);
  return it == sizes.end() ? nullptr : it->second;
}

// The names of the volumes any container mounts, once per page.
std::unordered_set<std::string_view> MountedNames(
    const std::optional<std::vector<DKContainer>>& containers) {
  std::unordered_set<std::string_view> out;
  if (!containers) return out;
  for (const DKContainer& c : *containers) {
    for (const DKMountPoint& m : c.mounts) {
      // The container's state is not looked at, so a stopped one still holds its volume.
      // IsVolumeMounted applies the same condition; change both together.
      if (m.type && m.type->text == DKMountType::volume && m.name) out.insert(*m.name);
    }
  }
  return out;
}

VolumeRow MakeRow(const DKVolume& v, const VolumesInputs& in,
                  const std::unordered_set<std::string_view>& mounted, const SizeIndex& sizes) {
  VolumeRow r;
  r.name = v.name;
  r.isMounted = mounted.contains(v.name);
  const std::string created = v.createdText(in.nowSeconds);
  const DKVolume* usage = UsageEntry(v.name, sizes);
  // The size is taken from the disk-usage record alone; usageData on `v` itself is ignored.
  if (usage != nullptr && usage->usageData) {
    r.secondLine = text::FormatByteCount(usage->usageData->size) + ", created " + created;
  } else {
    r.secondLine = "Created " + created;
  }
  r.paletteIndex = ui::PaletteIndex(v.name);
  r.busy = in.busy != nullptr && in.busy->count(v.name) > 0;
  // Empty for a name that fails IsVolumeName, which then turns off Open in the row and both path
  // items in the menu.
  r.folderPath = VolumeFolder(in.home, v.name);
  r.openEnabled = !r.busy && !r.folderPath.empty();
  r.deleteEnabled = !r.busy && !r.isMounted;
  r.deleteHelp = r.isMounted ? "Volume in use" : "Delete volume\n(Option to confirm)";
  return r;
}

}  // namespace

bool IsVolumeMounted(const std::string& name,
                     const std::optional<std::vector<DKContainer>>& containers) {
  if (!containers) return false;
  for (const DKContainer& c : *containers) {
    for (const DKMountPoint& m : c.mounts) {
      if (m.type && m.type->text == DKMountType::volume && m.name && *m.name == name) return true;
    }
  }
  return false;
}

// Absent only without a record. A shown volume with no entry or no usage adds nothing, so the text
// can be a zero total.
std::optional<std::string> TotalSizeText(const std::vector<const DKVolume*>& shown,
                                         const std::optional<DKSystemDf>& df) {
  if (!df) return std::nullopt;
  const SizeIndex sizes = IndexSizes(df);
  int64_t sum = 0;
  for (const DKVolume* v : shown) {
    const DKVolume* usage = UsageEntry(v->name, sizes);
    // Sizes come from the engine; a sum past the range stays at its end instead of wrapping.
    if (usage != nullptr && usage->usageData &&
        __builtin_add_overflow(sum, usage->usageData->size, &sum)) {
      // The builtin has already stored the wrapped sum, so it must be replaced. Overflow goes in
      // the direction of the value added: INT64_MAX plus a positive size gives INT64_MAX.
      sum = usage->usageData->size > 0 ? INT64_MAX : INT64_MIN;
    }
  }
  return text::FormatByteCount(sum) + " total";
}

bool NeedsSizeRefresh(const std::optional<std::vector<DKVolume>>& volumes,
                      const std::optional<DKSystemDf>& df) {
  if (!volumes || volumes->empty()) return false;
  const SizeIndex sizes = IndexSizes(df);
  for (const DKVolume& v : *volumes) {
    // An entry without usageData counts as present, so a volume listed without a size does not ask
    // for a refresh.
    if (UsageEntry(v.name, sizes) == nullptr) return true;
  }
  return false;
}

std::string VolumesDir(const std::string& home) { return home + "/Tamsider/docker/volumes"; }

std::string VolumeFolder(const std::string& home, const std::string& name) {
  // A name the engine would not take never becomes a path ("..", "a/b").
  if (!IsVolumeName(name)) return {};
  return VolumesDir(home) + "/" + name;
}

// `volumes` must not be null; `containers` and `systemDf` are dereferenced once a row is shown.
// `busy` may be null, meaning no deletion runs.
VolumesPage BuildVolumesPage(const VolumesInputs& in) {
  VolumesPage page;
  std::vector<const DKVolume*> shown;
  if (*in.volumes) {
    for (const DKVolume& v : **in.volumes) {
      if (text::ContainsIgnoringCase(v.name, in.searchQuery)) shown.push_back(&v);
    }
  }
  // Returning here leaves the subtitle absent and refreshSizes false. A non-empty query gives the
  // no-results state even when there are no volumes to search.
  if (shown.empty()) {
    if (!in.searchQuery.empty()) {
      page.empty = NoResultsState();
    } else {
      page.empty = EmptyState{"No Volumes", "externaldrive", std::nullopt};
    }
    return page;
  }
  const std::unordered_set<std::string_view> mounted = MountedNames(*in.containers);
  const SizeIndex sizes = IndexSizes(*in.systemDf);
  for (const DKVolume* v : shown) {
    // Rows are appended in list order, so each section keeps the order of the input.
    VolumeRow row = MakeRow(*v, in, mounted, sizes);
    (row.isMounted ? page.inUse : page.unused).push_back(std::move(row));
  }
  page.subtitle = TotalSizeText(shown, *in.systemDf);
  // The subtitle above covers only what the search shows, but this looks at the whole list: a
  // volume hidden by the search can still ask for a refresh.
  page.refreshSizes = NeedsSizeRefresh(*in.volumes, *in.systemDf);
  return page;
}

ConfirmDialog DeleteConfirmation(const std::vector<std::string>& targets) {
  ConfirmDialog d;
  d.title = targets.size() == 1 ? "Delete " + targets[0] + "?"
                                : "Delete " + std::to_string(targets.size()) + " volumes?";
  d.message = "Data will be permanently lost.";
  d.button = "Delete";
  return d;
}

std::string DeleteLogLine(const std::string& name) { return "remove volume " + name; }

// Empty entries are dividers and count as positions, so Delete is at index 2 and Copy Path at 5.
// Open depends on the folder path only and stays enabled while a deletion runs, unlike the row's
// openEnabled.
std::vector<MenuItem<MenuAction>> ContextMenu(const VolumeRow& row) {
  return {
      {"Open", "folder", MenuAction::kOpen, !row.folderPath.empty()},
      {},
      {"Delete", "trash.fill", MenuAction::kDelete, !row.busy && !row.isMounted},
      {},
      {"Copy Name", "doc.on.doc", MenuAction::kCopyName, true},
      {"Copy Path", "doc.on.doc", MenuAction::kCopyPath, !row.folderPath.empty()},
  };
}

NameCheck CheckVolumeName(const std::string& name,
                          const std::optional<std::vector<DKVolume>>& volumes) {
  NameCheck c;
  if (volumes) {
    for (const DKVolume& v : *volumes) {
      // Exact, case-sensitive match: "Data" is free while "data" is taken.
      if (v.name == name) c.duplicate = true;
    }
  }
  // An empty name is not called invalid, so an untouched field shows no message; createEnabled
  // still refuses it.
  c.invalid = !name.empty() && !IsVolumeName(name);
  if (c.invalid) {
    c.message = "Invalid name";
  } else if (c.duplicate) {
    c.message = "Already exists";
  }
  c.createEnabled = !name.empty() && !c.invalid && !c.duplicate;
  return c;
}

std::optional<DKVolumeCreateOptions> CreateVolumeRequest(
    const std::string& name, const std::optional<std::vector<DKVolume>>& volumes) {
  if (!CheckVolumeName(name, volumes).createEnabled) return std::nullopt;
  DKVolumeCreateOptions o;
  o.name = name;
  return o;
}

}  // namespace app::docker::volumes
