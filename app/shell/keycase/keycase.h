// File: app/shell/keycase/keycase.h
//
// Converts JSON keys between the camelCase of the application's records and the snake_case
// that the service and the machine manager write.
//
//   keycase::camelToSnake("myURLProperty");        // "my_url_property"
//   keycase::camelToSnake("docker.setContext");    // "docker.set_context"
//   keycase::snakeToCamel("admin_symlink_commands"); // "adminSymlinkCommands"
//
// camelToSnake splits a key into words: from its second character on, each upper-case letter
// ends the word before it. When a lower-case letter follows that capital at once, the capital
// starts the next word; otherwise the capitals up to the one just before the next lower-case
// letter form a word of their own ("URL" in "myURLProperty"), and that last capital starts the
// next word; with no lower-case letter left, the rest is the last word. Digits, dots and
// underscores never end a word. The words are lower-cased and joined with '_'.
//
// snakeToCamel keeps leading and trailing underscores; a key with no underscore between them is
// unchanged ("LayersSize", "currentMachines"); otherwise the inner part is split at
// underscores (empty pieces dropped), the first piece lower-cased, every later one capitalised
// (first letter upper case, the rest lower case), and the pieces joined.
//
// Letters are ASCII letters: the keys of the records are ASCII. Other bytes pass through.
//
// The `...Key` forms are base::jsonfield::KeyMap functions (false: the key stays as it is), for
// renaming the keys of records, never those of maps (labels, annotations, driver options).
//
// Thread safety: pure functions.
#ifndef TAMS_APP_SHELL_KEYCASE_KEYCASE_H_
#define TAMS_APP_SHELL_KEYCASE_KEYCASE_H_

#include <string>
#include <string_view>

namespace app::shell::keycase {

std::string camelToSnake(std::string_view key);
std::string snakeToCamel(std::string_view key);

bool CamelToSnakeKey(std::string_view key, std::string* out);
bool SnakeToCamelKey(std::string_view key, std::string* out);

}  // namespace app::shell::keycase

#endif  // TAMS_APP_SHELL_KEYCASE_KEYCASE_H_
