// File: app/machines/forms/forms.h
//
// The form state of the New Machine sheet and the Rename sheet, without the toolkit: the name
// check as the user types, the distribution and version pickers, and the request a commit
// hands to the central state. The sheets (qt/) draw these values and forward the user's input.
//
//   NewMachineForm f;                        // "debian", Debian, "trixie"
//   f.shown(vm.containers());                // checks at once, without animation
//   f.setDistro(Distro::alpine);             // "alpine", "3.18" (name not edited); cannot
//                                            // create: the guest makes Debian machines only
//   if (auto req = f.commit()) vm.createContainer(req->name, req->distro, req->version,
//                                                 req->arch);   // then the sheet closes
//
// One name rule serves both sheets: at least two characters, the first an ASCII letter or
// digit, the rest ASCII letters, digits, hyphens and dots; and none of the reserved names
// "default", "vm", "host", "services", "gateway". Reserved names and duplicates compare
// case-sensitively ("Default" is valid; "Ubuntu" is no duplicate of "ubuntu").
//
// A commit runs at most once per presentation: the Return of the name field and the default
// button may both fire, and the second does nothing.
//
// Thread safety: none; the main thread owns a form.
#ifndef TAMS_APP_MACHINES_FORMS_FORMS_H_
#define TAMS_APP_MACHINES_FORMS_FORMS_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state/catalogue/catalogue.h"
#include "app/state/machines/machines.h"

namespace app::machineforms {

using catalogue::Distro;
using machines::ContainerRecord;

inline constexpr std::string_view kInvalidName = "Invalid name";
inline constexpr std::string_view kAlreadyExists = "Already exists";

// Whether `name` passes the pattern and is not reserved.
bool IsAcceptableMachineName(std::string_view name);

// The outcome of a name check.
struct NameCheck {
  bool isNameDuplicate = false;
  bool isNameInvalid = false;
  bool animate = false;  // the error line moves with the spring animation
  // The error line's text ("Invalid name" wins over "Already exists"); empty: no line.
  std::string_view errorText() const;
  bool operator==(const NameCheck&) const = default;
};

// `ignoreId`: the record whose own name is no duplicate (the machine being renamed).
NameCheck CheckName(std::string_view name, const std::optional<std::vector<ContainerRecord>>& list,
                    std::string_view ignoreId, bool animate);

// What a create commit asks the central state for.
struct CreateParams {
  std::string name;
  std::string distro;   // the image name of the distribution
  std::string version;  // the version key
  std::string arch;     // always "amd64"
  bool operator==(const CreateParams&) const = default;
};

// One entry of the version picker.
struct VersionItem {
  std::string_view key;
  std::string_view label;
  bool separatorAbove = false;  // the last entry of a list of two or more
};

class NewMachineForm {
 public:
  NewMachineForm() = default;

  // The sheet appears: check the name without animation.
  void shown(const std::optional<std::vector<ContainerRecord>>& list);
  // The user edits the name field.
  void setName(std::string text);
  void setDistro(Distro d);
  void setVersion(std::string key);
  // The central state's machine list changed.
  void containersChanged(const std::optional<std::vector<ContainerRecord>>& list);

  const std::string& name() const { return name_; }
  bool nameChanged() const { return nameChanged_; }
  Distro distro() const { return distro_; }
  const std::string& version() const { return version_; }
  const std::string& arch() const { return arch_; }
  const NameCheck& check() const { return check_; }
  std::vector<VersionItem> versionItems() const;
  bool versionPickerEnabled() const;
  // The name is acceptable and the guest makes the distribution.
  bool canCreate() const;
  bool isPresented() const { return presented_; }

  // Create (the button or Return): the request to send, once; the sheet closes at once.
  // Nothing while the name is empty, invalid or taken, or after a commit.
  std::optional<CreateParams> commit();
  void cancel() { presented_ = false; }

 private:
  void recheck(bool animate);

  std::string name_ = std::string(catalogue::Identifier(catalogue::DefaultDistro()));
  bool nameChanged_ = false;
  std::string arch_ = "amd64";
  Distro distro_ = catalogue::DefaultDistro();
  std::string version_ = std::string(catalogue::DefaultVersion(catalogue::DefaultDistro()).key);
  NameCheck check_;
  std::optional<std::vector<ContainerRecord>> list_;
  bool presented_ = true;
};

// What a rename commit asks the central state for.
struct RenameParams {
  ContainerRecord record;
  std::string newName;
};

class RenameForm {
 public:
  explicit RenameForm(ContainerRecord record);

  void shown(const std::optional<std::vector<ContainerRecord>>& list);
  void setName(std::string text);
  void containersChanged(const std::optional<std::vector<ContainerRecord>>& list);

  // "Rename “<name>”".
  std::string title() const;
  const std::string& name() const { return name_; }
  const NameCheck& check() const { return check_; }
  bool canRename() const;
  bool isPresented() const { return presented_; }

  std::optional<RenameParams> commit();
  void cancel() { presented_ = false; }

 private:
  void recheck(bool animate);

  ContainerRecord record_;
  std::string name_;
  NameCheck check_;
  std::optional<std::vector<ContainerRecord>> list_;
  bool presented_ = true;
};

}  // namespace app::machineforms

#endif  // TAMS_APP_MACHINES_FORMS_FORMS_H_
