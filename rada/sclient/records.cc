/*
 * Holds the rule for which state may follow which, and the tables that tie each record's members
 * to their JSON keys. The jsonfield encoder and decoder work from these tables, so a key changed
 * here changes what is sent to and accepted from the machine manager. Each table is a
 * function-local static: it is built on the first call and then shared. The three records that
 * describe a machine keep their field order for ordered output, while the request records do not
 * ask for it.
 */
#include "rada/sclient/records.h"

namespace rada::sclient {

using base::jsonfield::kKeepOrder;
using base::jsonfield::kOmitEmpty;
using base::jsonfield::RecordTable;
using base::jsonfield::Table;

// Answers for a single step, not for a path: running to deleting is false, because it leads
// through stopped. A restart is four steps: running, stopping, stopped, starting, running. Staying
// in the same state is false too. The flag matters only when `from` is "creating".
bool CanTransitionTo(std::string_view from, std::string_view to, bool creating_allowed) {
  if (from == kStateCreating) {
    // Even with the flag, creating to running is false; the machine has to pass through starting.
    return creating_allowed && (to == kStateStarting || to == kStateDeleting);
  }
  if (from == kStateStarting) return to == kStateRunning || to == kStateStopped;
  // The direct move to stopped covers a machine that goes down without a stopping phase, as
  // starting may also do.
  if (from == kStateRunning) return to == kStateStopping || to == kStateStopped;
  if (from == kStateStopping) return to == kStateStopped;
  if (from == kStateStopped) return to == kStateStarting || to == kStateDeleting;
  return false;  // "deleting" and unknown states allow nothing
}

TAMS_JSON_RECORD(ImageSpec) {
  // With kKeepOrder the order of the Field calls counts: ordered output gives distro, version,
  // arch, variant. The plain encoding sorts the keys and puts arch first.
  static const RecordTable& t = Table<ImageSpec>("ImageSpec", kKeepOrder)
                                    .Field("distro", &ImageSpec::Distro)
                                    .Field("version", &ImageSpec::Version)
                                    .Field("arch", &ImageSpec::Arch)
                                    .Field("variant", &ImageSpec::Variant)
                                    .Build();
  return t;
}

TAMS_JSON_RECORD(MachineConfig) {
  static const RecordTable& t = Table<MachineConfig>("MachineConfig", kKeepOrder)
                                    .Field("isolated", &MachineConfig::Isolated)
                                    .Build();
  return t;
}

TAMS_JSON_RECORD(ContainerRecord) {
  // The image and config members are encoded through their own tables above, so the result is
  // nested objects, and a decode error can name a path such as config.isolated.
  static const RecordTable& t = Table<ContainerRecord>("ContainerRecord", kKeepOrder)
                                    .Field("id", &ContainerRecord::ID)
                                    .Field("name", &ContainerRecord::Name)
                                    .Field("image", &ContainerRecord::Image)
                                    .Field("config", &ContainerRecord::Config)
                                    .Field("builtin", &ContainerRecord::Builtin)
                                    .Field("state", &ContainerRecord::State)
                                    .Build();
  return t;
}

TAMS_JSON_RECORD(CreateRequest) {
  // An unset password is written as null because the field lacks kOmitEmpty. Adding that flag
  // would drop the key and change the request.
  static const RecordTable& t = Table<CreateRequest>("CreateRequest")
                                    .Field("name", &CreateRequest::Name)
                                    .Field("image", &CreateRequest::Image)
                                    .Field("user_password", &CreateRequest::UserPassword)
                                    .Build();
  return t;
}

TAMS_JSON_RECORD(GetByIDRequest) {
  static const RecordTable& t =
      Table<GetByIDRequest>("GetByIDRequest").Field("id", &GetByIDRequest::ID).Build();
  return t;
}

TAMS_JSON_RECORD(GetByNameRequest) {
  static const RecordTable& t =
      Table<GetByNameRequest>("GetByNameRequest").Field("name", &GetByNameRequest::Name).Build();
  return t;
}

TAMS_JSON_RECORD(SetDefaultUsernameRequest) {
  static const RecordTable& t = Table<SetDefaultUsernameRequest>("SetDefaultUsernameRequest")
                                    .Field("username", &SetDefaultUsernameRequest::Username)
                                    .Build();
  return t;
}

TAMS_JSON_RECORD(ContainerRenameRequest) {
  // The whole machine record goes along, with its name as the caller last saw it; the wanted name
  // is only in new_name.
  static const RecordTable& t = Table<ContainerRenameRequest>("ContainerRenameRequest")
                                    .Field("container", &ContainerRenameRequest::Container)
                                    .Field("new_name", &ContainerRenameRequest::NewName)
                                    .Build();
  return t;
}

TAMS_JSON_RECORD(ContainerGetLogsRequest) {
  // The type is a plain string and is not checked here: "journal" is encoded like any other value
  // and it is up to the manager to refuse it.
  static const RecordTable& t = Table<ContainerGetLogsRequest>("ContainerGetLogsRequest")
                                    .Field("container", &ContainerGetLogsRequest::Container)
                                    .Field("type", &ContainerGetLogsRequest::Type)
                                    .Build();
  return t;
}

TAMS_JSON_RECORD(InternalReportStoppedRequest) {
  static const RecordTable& t = Table<InternalReportStoppedRequest>("InternalReportStoppedRequest")
                                    .Field("id", &InternalReportStoppedRequest::ID)
                                    .Build();
  return t;
}

TAMS_JSON_RECORD(InternalDockerMigrationLoadImageRequest) {
  // The key reads like a single id, but the value is a list. An empty list is written as null.
  static const RecordTable& t =
      Table<InternalDockerMigrationLoadImageRequest>("InternalDockerMigrationLoadImageRequest")
          .Field("remote_image_id", &InternalDockerMigrationLoadImageRequest::RemoteImageNames)
          .Build();
  return t;
}

TAMS_JSON_RECORD(InternalDockerMigrationRunSyncServerRequest) {
  // Only the token is left out when empty: port 8022 without a token gives {"port":8022}, while a
  // port of 0 is still written as {"port":0}.
  static const RecordTable& t =
      Table<InternalDockerMigrationRunSyncServerRequest>(
          "InternalDockerMigrationRunSyncServerRequest")
          .Field("port", &InternalDockerMigrationRunSyncServerRequest::Port)
          .Field("token", &InternalDockerMigrationRunSyncServerRequest::Token, kOmitEmpty)
          .Build();
  return t;
}

TAMS_JSON_RECORD(InternalDockerMigrationWaitSyncRequest) {
  // The id is unsigned over the full 64 bits, so 18446744073709551615 is written digit for digit
  // and -1 is refused on reading.
  static const RecordTable& t =
      Table<InternalDockerMigrationWaitSyncRequest>("InternalDockerMigrationWaitSyncRequest")
          .Field("job_id", &InternalDockerMigrationWaitSyncRequest::JobID)
          .Build();
  return t;
}

TAMS_JSON_RECORD(InternalDockerMigrationSyncDirsRequest) {
  // Without directories and token this gives {"dirs":null,"job_id":0}: dirs stays as null and the
  // token disappears.
  static const RecordTable& t =
      Table<InternalDockerMigrationSyncDirsRequest>("InternalDockerMigrationSyncDirsRequest")
          .Field("job_id", &InternalDockerMigrationSyncDirsRequest::JobID)
          .Field("dirs", &InternalDockerMigrationSyncDirsRequest::Dirs)
          .Field("token", &InternalDockerMigrationSyncDirsRequest::Token, kOmitEmpty)
          .Build();
  return t;
}

}  // namespace rada::sclient
