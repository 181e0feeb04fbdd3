/*
 * Supplies equality for the machine records and the tables that tie their fields to JSON keys.
 * Equality and table list the fields separately, so a new field has to be added to both. Records
 * nest: a rename request holds a machine record, which holds an image, and each level is compared
 * by its own operator.
 */
#include "app/state/machines/machines.h"

#include "app/shell/text/text.h"

namespace app::machines {

namespace jf = base::jsonfield;

// Texts go through `text::Equal` because a defaulted comparison would go by bytes, and a
// precomposed "é" would then differ from "e" plus a combining accent.
bool ImageSpec::operator==(const ImageSpec& o) const {
  return text::Equal(distro, o.distro) && text::Equal(version, o.version) &&
         text::Equal(arch, o.arch) && text::Equal(variant, o.variant);
}

// State counts too: a machine going from running to stopping compares unequal, although
// `isRunning()` is true for both.
bool ContainerRecord::operator==(const ContainerRecord& o) const {
  return text::Equal(id, o.id) && text::Equal(name, o.name) && image == o.image &&
         config == o.config && builtin == o.builtin && state == o.state;
}

// Presence is compared first, so both passwords exist by the time they are dereferenced. An absent
// password and an empty one are unequal.
bool CreateRequest::operator==(const CreateRequest& o) const {
  return text::Equal(name, o.name) && image == o.image &&
         userPassword.has_value() == o.userPassword.has_value() &&
         (!userPassword || text::Equal(*userPassword, *o.userPassword));
}

bool ContainerRenameRequest::operator==(const ContainerRenameRequest& o) const {
  return container == o.container && text::Equal(newName, o.newName);
}

// The table is a function-local static: built on the first call, then reused by later ones.
TAMS_JSON_RECORD(ImageSpec) {
  static const jf::RecordTable& t = jf::Table<ImageSpec>("ImageSpec", jf::kKeepOrder)
                                        .Field("distro", &ImageSpec::distro)
                                        .Field("version", &ImageSpec::version)
                                        .Field("arch", &ImageSpec::arch)
                                        .Field("variant", &ImageSpec::variant)
                                        .Build();
  return t;
}

TAMS_JSON_RECORD(MachineConfig) {
  static const jf::RecordTable& t = jf::Table<MachineConfig>("MachineConfig", jf::kKeepOrder)
                                        .Field("isolated", &MachineConfig::isolated)
                                        .Build();
  return t;
}

// The keys "image" and "config" hold nested objects, laid out by the tables above.
TAMS_JSON_RECORD(ContainerRecord) {
  static const jf::RecordTable& t = jf::Table<ContainerRecord>("ContainerRecord", jf::kKeepOrder)
                                        .Field("id", &ContainerRecord::id)
                                        .Field("name", &ContainerRecord::name)
                                        .Field("image", &ContainerRecord::image)
                                        .Field("config", &ContainerRecord::config)
                                        .Field("builtin", &ContainerRecord::builtin)
                                        .Field("state", &ContainerRecord::state)
                                        .Build();
  return t;
}

TAMS_JSON_RECORD(CreateRequest) {
  static const jf::RecordTable& t =
      jf::Table<CreateRequest>("CreateRequest", jf::kKeepOrder)
          .Field("name", &CreateRequest::name)
          .Field("image", &CreateRequest::image)
          .Field("userPassword", &CreateRequest::userPassword, jf::kOmitEmpty)
          .Build();
  return t;
}

// The new name sits beside the container object, which still carries the old one.
TAMS_JSON_RECORD(ContainerRenameRequest) {
  static const jf::RecordTable& t =
      jf::Table<ContainerRenameRequest>("ContainerRenameRequest", jf::kKeepOrder)
          .Field("container", &ContainerRenameRequest::container)
          .Field("newName", &ContainerRenameRequest::newName)
          .Build();
  return t;
}

}  // namespace app::machines
