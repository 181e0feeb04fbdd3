#include "rada/sclient/records.h"

namespace rada::sclient {

using base::Status;
using base::jsonfield::ObjectReader;
using base::jsonfield::ObjectWriter;

bool CanTransitionTo(std::string_view from, std::string_view to, bool creating_allowed) {
  if (from == kStateCreating) {
    return creating_allowed && (to == kStateStarting || to == kStateDeleting);
  }
  if (from == kStateStarting) return to == kStateRunning || to == kStateStopped;
  if (from == kStateRunning) return to == kStateStopping || to == kStateStopped;
  if (from == kStateStopping) return to == kStateStopped;
  if (from == kStateStopped) return to == kStateStarting || to == kStateDeleting;
  return false;  // "deleting" and unknown states allow nothing
}

Status FromJson(const Json& j, ImageSpec& v) {
  ObjectReader r(j, "ImageSpec");
  r.Field("distro", v.Distro).Field("version", v.Version).Field("arch", v.Arch);
  r.Field("variant", v.Variant);
  return r.Finish();
}
Json ToJson(const ImageSpec& v) {
  return ObjectWriter()
      .Put("distro", v.Distro)
      .Put("version", v.Version)
      .Put("arch", v.Arch)
      .Put("variant", v.Variant)
      .Take();
}

Status FromJson(const Json& j, MachineConfig& v) {
  ObjectReader r(j, "MachineConfig");
  r.Field("isolated", v.Isolated);
  return r.Finish();
}
Json ToJson(const MachineConfig& v) { return ObjectWriter().Put("isolated", v.Isolated).Take(); }

Status FromJson(const Json& j, ContainerRecord& v) {
  ObjectReader r(j, "ContainerRecord");
  r.Field("id", v.ID).Field("name", v.Name).Field("image", v.Image).Field("config", v.Config);
  r.Field("builtin", v.Builtin).Field("state", v.State);
  return r.Finish();
}
Json ToJson(const ContainerRecord& v) {
  return ObjectWriter()
      .Put("id", v.ID)
      .Put("name", v.Name)
      .Put("image", v.Image)
      .Put("config", v.Config)
      .Put("builtin", v.Builtin)
      .Put("state", v.State)
      .Take();
}

Status FromJson(const Json& j, CreateRequest& v) {
  ObjectReader r(j, "CreateRequest");
  r.Field("name", v.Name).Field("image", v.Image).Field("user_password", v.UserPassword);
  return r.Finish();
}
Json ToJson(const CreateRequest& v) {
  return ObjectWriter()
      .Put("name", v.Name)
      .Put("image", v.Image)
      .Put("user_password", v.UserPassword)
      .Take();
}

Status FromJson(const Json& j, GetByIDRequest& v) {
  ObjectReader r(j, "GetByIDRequest");
  r.Field("id", v.ID);
  return r.Finish();
}
Json ToJson(const GetByIDRequest& v) { return ObjectWriter().Put("id", v.ID).Take(); }

Status FromJson(const Json& j, GetByNameRequest& v) {
  ObjectReader r(j, "GetByNameRequest");
  r.Field("name", v.Name);
  return r.Finish();
}
Json ToJson(const GetByNameRequest& v) { return ObjectWriter().Put("name", v.Name).Take(); }

Status FromJson(const Json& j, SetDefaultUsernameRequest& v) {
  ObjectReader r(j, "SetDefaultUsernameRequest");
  r.Field("username", v.Username);
  return r.Finish();
}
Json ToJson(const SetDefaultUsernameRequest& v) {
  return ObjectWriter().Put("username", v.Username).Take();
}

Status FromJson(const Json& j, ContainerRenameRequest& v) {
  ObjectReader r(j, "ContainerRenameRequest");
  r.Field("container", v.Container).Field("new_name", v.NewName);
  return r.Finish();
}
Json ToJson(const ContainerRenameRequest& v) {
  return ObjectWriter().Put("container", v.Container).Put("new_name", v.NewName).Take();
}

Status FromJson(const Json& j, ContainerGetLogsRequest& v) {
  ObjectReader r(j, "ContainerGetLogsRequest");
  r.Field("container", v.Container).Field("type", v.Type);
  return r.Finish();
}
Json ToJson(const ContainerGetLogsRequest& v) {
  return ObjectWriter().Put("container", v.Container).Put("type", v.Type).Take();
}

Status FromJson(const Json& j, InternalReportStoppedRequest& v) {
  ObjectReader r(j, "InternalReportStoppedRequest");
  r.Field("id", v.ID);
  return r.Finish();
}
Json ToJson(const InternalReportStoppedRequest& v) { return ObjectWriter().Put("id", v.ID).Take(); }

Status FromJson(const Json& j, InternalDockerMigrationLoadImageRequest& v) {
  ObjectReader r(j, "InternalDockerMigrationLoadImageRequest");
  r.Field("remote_image_id", v.RemoteImageNames);
  return r.Finish();
}
Json ToJson(const InternalDockerMigrationLoadImageRequest& v) {
  return ObjectWriter().Put("remote_image_id", v.RemoteImageNames).Take();
}

Status FromJson(const Json& j, InternalDockerMigrationRunSyncServerRequest& v) {
  ObjectReader r(j, "InternalDockerMigrationRunSyncServerRequest");
  r.Field("port", v.Port).Field("token", v.Token);
  return r.Finish();
}
Json ToJson(const InternalDockerMigrationRunSyncServerRequest& v) {
  return ObjectWriter().Put("port", v.Port).PutOmitEmpty("token", v.Token).Take();
}

Status FromJson(const Json& j, InternalDockerMigrationWaitSyncRequest& v) {
  ObjectReader r(j, "InternalDockerMigrationWaitSyncRequest");
  r.Field("job_id", v.JobID);
  return r.Finish();
}
Json ToJson(const InternalDockerMigrationWaitSyncRequest& v) {
  return ObjectWriter().Put("job_id", v.JobID).Take();
}

Status FromJson(const Json& j, InternalDockerMigrationSyncDirsRequest& v) {
  ObjectReader r(j, "InternalDockerMigrationSyncDirsRequest");
  r.Field("job_id", v.JobID).Field("dirs", v.Dirs).Field("token", v.Token);
  return r.Finish();
}
Json ToJson(const InternalDockerMigrationSyncDirsRequest& v) {
  return ObjectWriter()
      .Put("job_id", v.JobID)
      .Put("dirs", v.Dirs)
      .PutOmitEmpty("token", v.Token)
      .Take();
}

}  // namespace rada::sclient
