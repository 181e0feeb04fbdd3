// File: vodu/vmconfig/jsondecode.h
//
// Decoding a JSON object onto a record the way the configuration files are read: keys matched
// exactly first, then without regard to letter case; missing keys keep the record's values; a
// JSON null leaves the field as it is; unknown keys are ignored; a value of the wrong type (a
// string for a number, a fraction or a negative number for an unsigned field) is an error.
//
//   static const std::vector<jsondecode::Field<VoduState>> fields = {
//       {"version", jsondecode::Int64(&VoduState::Version)}, ...};
//   TAMS_RETURN_IF_ERROR(jsondecode::DecodeObject(j, fields, &state));
//
// Thread safety: pure functions over caller-owned values.
#ifndef TAMS_VODU_VMCONFIG_JSONDECODE_H_
#define TAMS_VODU_VMCONFIG_JSONDECODE_H_

#include <cctype>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/error.h"
#include "nlohmann/json.hpp"

namespace vodu::vmconfig::jsondecode {

// A JSON value viewed through one interface, whichever nlohmann object type holds it.
struct Value {
  nlohmann::json::value_t type;
  uint64_t u = 0;
  int64_t i = 0;
  bool b = false;
  const std::string* s = nullptr;
};

template <class R>
struct Field {
  std::string key;  // lower case
  std::function<base::Status(const Value&, R*)> set;
};

inline base::Error TypeError(const Value& v, std::string_view want) {
  const char* got = "value";
  switch (v.type) {
    case nlohmann::json::value_t::string:
      got = "string";
      break;
    case nlohmann::json::value_t::boolean:
      got = "bool";
      break;
    case nlohmann::json::value_t::number_float:
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      got = "number";
      break;
    case nlohmann::json::value_t::array:
      got = "array";
      break;
    case nlohmann::json::value_t::object:
      got = "object";
      break;
    default:
      break;
  }
  return base::MakeError(base::ErrorKind::kInvalidArgument, "cannot unmarshal ", got,
                         " into a field of type ", want);
}

template <class R>
std::function<base::Status(const Value&, R*)> Uint64(uint64_t R::*m) {
  return [m](const Value& v, R* r) -> base::Status {
    if (v.type != nlohmann::json::value_t::number_unsigned) return TypeError(v, "uint64");
    r->*m = v.u;
    return base::Ok();
  };
}

template <class R>
std::function<base::Status(const Value&, R*)> Int64(int64_t R::*m) {
  return [m](const Value& v, R* r) -> base::Status {
    if (v.type == nlohmann::json::value_t::number_integer) {
      r->*m = v.i;
    } else if (v.type == nlohmann::json::value_t::number_unsigned &&
               v.u <= uint64_t(std::numeric_limits<int64_t>::max())) {
      r->*m = int64_t(v.u);
    } else {
      return TypeError(v, "int");
    }
    return base::Ok();
  };
}

template <class R>
std::function<base::Status(const Value&, R*)> Bool(bool R::*m) {
  return [m](const Value& v, R* r) -> base::Status {
    if (v.type != nlohmann::json::value_t::boolean) return TypeError(v, "bool");
    r->*m = v.b;
    return base::Ok();
  };
}

template <class R>
std::function<base::Status(const Value&, R*)> String(std::string R::*m) {
  return [m](const Value& v, R* r) -> base::Status {
    if (v.type != nlohmann::json::value_t::string) return TypeError(v, "string");
    r->*m = *v.s;
    return base::Ok();
  };
}

inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// J is nlohmann::json or nlohmann::ordered_json (document order, as a streaming decoder sees it).
template <class J, class R>
base::Status DecodeObject(const J& j, const std::vector<Field<R>>& fields, R* r) {
  if (j.is_null()) return base::Ok();
  if (!j.is_object()) {
    return base::Error(base::ErrorKind::kInvalidArgument, "cannot unmarshal non-object");
  }
  for (auto it = j.begin(); it != j.end(); ++it) {
    const Field<R>* match = nullptr;
    for (const Field<R>& f : fields) {
      if (f.key == it.key()) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const Field<R>& f : fields) {
        if (EqualFold(f.key, it.key())) {
          match = &f;
          break;
        }
      }
    }
    if (match == nullptr || it.value().is_null()) continue;
    const J& jv = it.value();
    Value v{jv.type()};
    if (jv.is_number_unsigned()) v.u = jv.template get<uint64_t>();
    if (jv.is_number_integer() && !jv.is_number_unsigned()) v.i = jv.template get<int64_t>();
    if (jv.is_boolean()) v.b = jv.template get<bool>();
    if (jv.is_string()) v.s = jv.template get_ptr<const std::string*>();
    if (auto st = match->set(v, r); !st) return st.error().Wrap(match->key);
  }
  return base::Ok();
}

}  // namespace vodu::vmconfig::jsondecode

#endif  // TAMS_VODU_VMCONFIG_JSONDECODE_H_
