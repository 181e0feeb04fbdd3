// File: vodu/userenv/shellquote.h
//
// Quoting of words for the POSIX shell (and for shells that read single quotes the same way:
// bash, zsh, fish).
//
//   ShellQuote("a b")                        -> "'a b'"
//   ShellQuoteCommand({"/x/vodu", "report-env"}) -> "/x/vodu report-env"
//
// Rules: an empty word becomes two single quotes; a word made only of letters, digits, '_', '@'
// and the characters of "%+=:,./-" stays as it is; any other word is enclosed in single quotes,
// each single quote inside written as '"'"'. A command is its words quoted one by one and joined
// by single blanks.
//
// Thread safety: pure functions.
#ifndef TAMS_VODU_USERENV_SHELLQUOTE_H_
#define TAMS_VODU_USERENV_SHELLQUOTE_H_

#include <string>
#include <string_view>
#include <vector>

namespace vodu::userenv {

std::string ShellQuote(std::string_view word);
std::string ShellQuoteCommand(const std::vector<std::string>& words);

}  // namespace vodu::userenv

#endif  // TAMS_VODU_USERENV_SHELLQUOTE_H_
