// File: app/docker/volumes/volumes.h
//
// The Volumes page and the New Volume sheet as plain data: what the page shows (an empty state,
// or the sections "In Use" and "Unused" with their rows), its subtitle, each row's second line,
// buttons and context menu, the delete confirmation and the sheet's name check. The Qt views only
// draw these; the actions go through the central state.
//
//   VolumesPage page = BuildVolumesPage({.volumes = &vols, .containers = &cs, .systemDf = &df,
//                                        .searchQuery = q, .busy = &busy, .home = home,
//                                        .nowSeconds = now});
//   NameCheck c = CheckVolumeName(name, vols);
//   if (auto req = CreateVolumeRequest(name, vols)) ...   // DockerVolumeCreate
//
// Thread safety: pure functions.
#ifndef TAMS_APP_DOCKER_VOLUMES_VOLUMES_H_
#define TAMS_APP_DOCKER_VOLUMES_VOLUMES_H_

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/docker/pagekit/pagekit.h"
#include "app/state/docker/records.h"

namespace app::docker::volumes {

struct VolumeRow {
  std::string name;
  bool isMounted = false;
  std::string secondLine;  // "12.0 MB, created 3 days ago" or "Created 3 days ago"
  int paletteIndex = 0;    // the icon's colour, drawn at 0.8 opacity
  bool busy = false;       // a deletion runs: the delete button shows progress
  bool openEnabled = true;
  bool deleteEnabled = true;
  std::string deleteHelp;  // "Volume in use" or "Delete volume\n(Option to confirm)"
  std::string folderPath;  // what Open shows and Copy Path copies
  bool operator==(const VolumeRow&) const = default;
};

struct VolumesPage {
  std::optional<EmptyState> empty;  // set: no list, no subtitle, no refresh
  std::vector<VolumeRow> inUse;     // a section without rows is hidden, title and all
  std::vector<VolumeRow> unused;
  std::optional<std::string> subtitle;  // "1.2 GB total"
  // The list is shown and a volume has no disk-usage entry: refresh the disk usage.
  bool refreshSizes = false;
};

struct VolumesInputs {
  const std::optional<std::vector<DKVolume>>* volumes = nullptr;  // sorted by name
  const std::optional<std::vector<DKContainer>>* containers = nullptr;
  const std::optional<DKSystemDf>* systemDf = nullptr;
  std::string searchQuery;
  const std::set<std::string>* busy = nullptr;  // names with a deletion running
  std::string home;                             // the user's home directory
  double nowSeconds = 0;                        // for the creation ages
};

VolumesPage BuildVolumesPage(const VolumesInputs& in);

// Whether a container of the list, running or not, mounts the volume by name.
bool IsVolumeMounted(const std::string& name,
                     const std::optional<std::vector<DKContainer>>& containers);
// The summed disk usage of `shown` ("… total"); absent without a disk-usage record.
std::optional<std::string> TotalSizeText(const std::vector<const DKVolume*>& shown,
                                         const std::optional<DKSystemDf>& df);
// Whether some volume of the whole list lacks an entry in the disk-usage record.
bool NeedsSizeRefresh(const std::optional<std::vector<DKVolume>>& volumes,
                      const std::optional<DKSystemDf>& df);
// ~/Tamsider/docker/volumes and one volume's folder in it (no escaping).
std::string VolumesDir(const std::string& home);
// Empty when the name does not pass IsVolumeName.
std::string VolumeFolder(const std::string& home, const std::string& name);

struct ConfirmDialog {
  std::string title;    // "Delete web?" or "Delete 3 volumes?"
  std::string message;  // "Data will be permanently lost."
  std::string button;   // "Delete", destructive
  bool operator==(const ConfirmDialog&) const = default;
};
ConfirmDialog DeleteConfirmation(const std::vector<std::string>& targets);
// The deletion acts on ActionTargets(row, selection).
// The log line written for each target as its deletion starts.
std::string DeleteLogLine(const std::string& name);

enum class MenuAction { kNone, kOpen, kDelete, kCopyName, kCopyPath };
std::vector<MenuItem<MenuAction>> ContextMenu(const VolumeRow& row);

// The New Volume sheet's check of the typed name.
struct NameCheck {
  bool duplicate = false;              // a volume of the list has exactly this name
  bool invalid = false;                // not empty and not a volume name
  std::optional<std::string> message;  // "Invalid name" (first) or "Already exists"
  bool createEnabled = false;
  bool operator==(const NameCheck&) const = default;
};
NameCheck CheckVolumeName(const std::string& name,
                          const std::optional<std::vector<DKVolume>>& volumes);
// The DockerVolumeCreate params (the name alone), or nothing when Create is not enabled.
std::optional<DKVolumeCreateOptions> CreateVolumeRequest(
    const std::string& name, const std::optional<std::vector<DKVolume>>& volumes);

}  // namespace app::docker::volumes

#endif  // TAMS_APP_DOCKER_VOLUMES_VOLUMES_H_
