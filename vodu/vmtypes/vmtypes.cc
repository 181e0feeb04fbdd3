#include "vodu/vmtypes/vmtypes.h"

namespace vodu::vmtypes {

using base::jsonfield::kEmptyNotNull;
using base::jsonfield::kOmitEmpty;
using base::jsonfield::RecordTable;
using base::jsonfield::Table;

TAMS_JSON_RECORD(IDRequest) {
  static const RecordTable& t = Table<IDRequest>("IDRequest").Field("id", &IDRequest::id).Build();
  return t;
}

TAMS_JSON_RECORD(K8sNameRequest) {
  static const RecordTable& t = Table<K8sNameRequest>("K8sNameRequest")
                                    .Field("namespace", &K8sNameRequest::ns)
                                    .Field("name", &K8sNameRequest::name)
                                    .Build();
  return t;
}

TAMS_JSON_RECORD(EnvReport) {
  static const RecordTable& t =
      Table<EnvReport>("EnvReport").Field("environ", &EnvReport::environ, kEmptyNotNull).Build();
  return t;
}

TAMS_JSON_RECORD(InternalSetDockerRemoteCtxAddrRequest) {
  static const RecordTable& t =
      Table<InternalSetDockerRemoteCtxAddrRequest>("InternalSetDockerRemoteCtxAddrRequest")
          .Field("addr", &InternalSetDockerRemoteCtxAddrRequest::addr)
          .Build();
  return t;
}

TAMS_JSON_RECORD(VolumeCreateOptions) {
  static const RecordTable& t =
      Table<VolumeCreateOptions>("VolumeCreateOptions")
          .Field("Name", &VolumeCreateOptions::Name, kOmitEmpty)
          .Field("Labels", &VolumeCreateOptions::Labels, kOmitEmpty)
          .Field("Driver", &VolumeCreateOptions::Driver, kOmitEmpty)
          .Field("DriverOpts", &VolumeCreateOptions::DriverOpts, kOmitEmpty)
          .Alias("driver_opts")
          .Build();
  return t;
}

base::Error ParamsErrorText(const base::jsonfield::DecodeFailure& f) {
  if (f.key.empty()) {
    return base::Error(base::ErrorKind::kInvalidArgument, "params must be an object");
  }
  std::string_view noun = f.field_type == "array"    ? "a list of strings"
                          : f.field_type == "object" ? "an object of strings"
                                                     : "a string";
  return base::MakeError(base::ErrorKind::kInvalidArgument, "invalid params: \"", f.key,
                         "\" must be ", noun);
}

}  // namespace vodu::vmtypes
