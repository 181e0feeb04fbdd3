// File: app/shell/keycase/keycase.h
//
// The two key conversions between the application's record keys (camelCase) and the
// service's and machine manager's wire keys (snake_case). Both apply to the keys of record
// objects only: the keys of string maps inside records (labels, annotations, driver options)
// are data and pass unchanged, which is why the conversions are applied by the record codec
// while it matches fields, never over a whole document.
//
//   FromSnakeCase("memory_mib")          == "memoryMib"
//   FromSnakeCase("docker.set_context")  == "docker.setContext"
//   FromSnakeCase("_private_key_")       == "_privateKey_"
//   ToSnakeCase("myURLProperty")         == "my_url_property"
//   ToSnakeCase("k8s.exposeServices")    == "k8s.expose_services"
//
// Thread safety: pure functions.
#ifndef TAMS_APP_SHELL_KEYCASE_KEYCASE_H_
#define TAMS_APP_SHELL_KEYCASE_KEYCASE_H_

#include <string>
#include <string_view>

#include "base/jsonfield/jsonfield.h"

namespace app::keycase {

// snake_case to camelCase. A key without an underscore is returned unchanged. Otherwise the
// leading and trailing underscores stay where they are, the inner part is split at
// underscores (empty pieces dropped), the first piece is lower-cased, every later piece is
// capitalised (first letter upper case, the rest lower case), and the pieces are joined.
// A key made only of underscores stays as it is.
std::string FromSnakeCase(std::string_view key);

// The same as a key map of the record codec (base::jsonfield::ReadRules::key_map): false when
// the key stays as it is (no underscore, or nothing but underscores).
bool FromSnakeCaseMap(std::string_view key, std::string* out);

// camelCase to snake_case: the key is split into words at upper-case letters (a run of capitals
// forms one word, except its last capital when a lower-case letter follows it, which starts the
// next word); every word is lower-cased and the words are joined with "_". Digits, dots and
// underscores never end a word. A key without capitals is unchanged.
std::string ToSnakeCase(std::string_view key);

// The same as a key map for the record codec's writer (base::jsonfield::EncodeWithKeys): false
// when the key stays as it is.
bool ToSnakeCaseMap(std::string_view key, std::string* out);

// How the application reads what the service and the machine manager write: the record codec's
// strict rules (keys matched exactly, required fields present, null only where a field is
// optional, types and ranges checked) over keys converted from snake_case.
inline constexpr base::jsonfield::ReadRules kReadRules{.fold_case = false,
                                                       .require_fields = true,
                                                       .null_fields = false,
                                                       .null_elements = false,
                                                       .key_map = &FromSnakeCaseMap,
                                                       .key_map_only_with = '_'};

}  // namespace app::keycase

#endif  // TAMS_APP_SHELL_KEYCASE_KEYCASE_H_
