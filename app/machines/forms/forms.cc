/*
 * Keeps what the two sheets show between the user's input and the request that leaves on commit.
 * Edits of the name and new machine lists go through recheck, which runs CheckName over the
 * current name and the form's own copy of the list and stores the outcome in check_. canCreate and
 * canRename read that stored outcome, and commit asks them before it clears presented_ and hands
 * out the request. Until a list has been given, no name counts as taken.
 */
#include "app/machines/forms/forms.h"

#include <algorithm>
#include <array>

namespace app::machineforms {
namespace {

constexpr std::array<std::string_view, 5> kReserved = {"default", "vm", "host", "services",
                                                       "gateway"};

// Explicit ranges keep the rule independent of the locale and defined for bytes above 0x7F, which
// char may hold as negative values.
bool IsAsciiAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

bool IsAcceptableMachineName(std::string_view name) {
  // The length test comes first, so name[0] is not read from an empty name.
  if (name.size() < 2 || !IsAsciiAlnum(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!IsAsciiAlnum(c) && c != '-' && c != '.') return false;
  }
  return std::find(kReserved.begin(), kReserved.end(), name) == kReserved.end();
}

std::string_view NameCheck::errorText() const {
  if (isNameInvalid) return kInvalidName;
  if (isNameDuplicate) return kAlreadyExists;
  return {};
}

// An empty name gets no invalid flag, so callers test for it themselves. A missing list leaves the
// name free, and an empty ignoreId exempts no record.
NameCheck CheckName(std::string_view name, const std::optional<std::vector<ContainerRecord>>& list,
                    std::string_view ignoreId, bool animate) {
  NameCheck c;
  c.animate = animate;
  if (list) {
    c.isNameDuplicate = std::any_of(list->begin(), list->end(), [&](const ContainerRecord& r) {
      return r.name == name && (ignoreId.empty() || r.id != ignoreId);
    });
  }
  c.isNameInvalid = !name.empty() && !IsAcceptableMachineName(name);
  return c;
}

void NewMachineForm::recheck(bool animate) { check_ = CheckName(name_, list_, {}, animate); }

void NewMachineForm::shown(const std::optional<std::vector<ContainerRecord>>& list) {
  list_ = list;
  recheck(false);
}

void NewMachineForm::setName(std::string text) {
  if (text != name_) nameChanged_ = true;
  bool changed = text != name_;
  name_ = std::move(text);
  if (changed) recheck(true);
}

void NewMachineForm::setDistro(Distro d) {
  if (d == distro_) return;
  distro_ = d;
  // The name follows the distribution until the first real edit; after that only the version
  // changes.
  if (!nameChanged_) {
    std::string id(catalogue::Identifier(d));
    if (id != name_) {
      name_ = std::move(id);
      recheck(true);
    }
  }
  // Version keys belong to one distribution: going from Debian's "bookworm" to Alpine has to give
  // "3.18".
  version_ = std::string(catalogue::DefaultVersion(d).key);
}

void NewMachineForm::setVersion(std::string key) {
  for (const auto& v : catalogue::Versions(distro_)) {
    if (v.key == key) version_ = std::move(key);
  }
}

void NewMachineForm::containersChanged(const std::optional<std::vector<ContainerRecord>>& list) {
  list_ = list;
  recheck(true);
}

std::vector<VersionItem> NewMachineForm::versionItems() const {
  auto vs = catalogue::Versions(distro_);
  std::vector<VersionItem> out;
  for (size_t i = 0; i < vs.size(); ++i) {
    // Of five versions the one at index 4 gets the separator; a single version gets none.
    out.push_back({vs[i].key, vs[i].friendlyName, vs.size() >= 2 && i + 1 == vs.size()});
  }
  return out;
}

bool NewMachineForm::versionPickerEnabled() const {
  return catalogue::Versions(distro_).size() != 1;
}

bool NewMachineForm::canCreate() const {
  return presented_ && catalogue::Available(distro_) && !check_.isNameDuplicate &&
         !check_.isNameInvalid && !name_.empty();
}

std::optional<CreateParams> NewMachineForm::commit() {
  if (!canCreate()) return std::nullopt;
  presented_ = false;
  return CreateParams{name_, std::string(catalogue::ImageName(distro_)), version_, arch_};
}

// record_ is declared before name_, so it is filled first and name_ copies from it, not from the
// moved parameter.
RenameForm::RenameForm(ContainerRecord record) : record_(std::move(record)), name_(record_.name) {}

void RenameForm::recheck(bool animate) { check_ = CheckName(name_, list_, record_.id, animate); }

void RenameForm::shown(const std::optional<std::vector<ContainerRecord>>& list) {
  list_ = list;
  // Unlike in NewMachineForm, showing drops an earlier edit and starts from the machine's own
  // name.
  name_ = record_.name;
  recheck(false);
}

void RenameForm::setName(std::string text) {
  if (text == name_) return;
  name_ = std::move(text);
  recheck(true);
}

void RenameForm::containersChanged(const std::optional<std::vector<ContainerRecord>>& list) {
  list_ = list;
  recheck(true);
}

std::string RenameForm::title() const { return "Rename \u201c" + record_.name + "\u201d"; }

bool RenameForm::canRename() const {
  return presented_ && !check_.isNameDuplicate && !check_.isNameInvalid && !name_.empty();
}

std::optional<RenameParams> RenameForm::commit() {
  if (!canRename()) return std::nullopt;
  presented_ = false;
  return RenameParams{record_, name_};
}

}  // namespace app::machineforms
