// Windows path texts, with the rules of Go's path/filepath on Windows so that every path the
// system builds, compares and prints comes out the same. Both / and \ are separators on input;
// results use \. Texts are UTF-8; case-insensitive tests fold Unicode case as Windows does for names.
#pragma once

#include <concepts>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace veltrane::winpath {

inline constexpr char kSeparator = '\\';
inline constexpr char kListSeparator = ';';

bool IsSeparator(char c);

// "C:", "\\host\share", "\\?\C:", "\\.\COM1", "\\.\UNC\host\share", or "" (with \ separators).
std::string VolumeName(std::string_view path);
// "C:\x" and "\\host\share\x" are absolute; "C:x" and "\x" are not.
bool IsAbs(std::string_view path);
// Go's Clean: "" is ".", "C:" is "C:.", ".." resolved lexically, separators become \.
std::string Clean(std::string_view path);
std::string JoinAll(std::span<const std::string_view> elems);
std::string JoinAll(const std::vector<std::string>& elems);
// Go's Join: empty elements are left out and the result cleaned; Join("C:", "a") is "C:a".
template <class... S>
  requires(sizeof...(S) > 0 && (std::convertible_to<const S&, std::string_view> && ...))
std::string Join(const S&... elems) {
  const std::string_view v[] = {std::string_view(elems)...};
  return JoinAll(std::span<const std::string_view>(v));
}
// The last element; "." for "", "\" for a path of separators only.
std::string Base(std::string_view path);
// All but the last element, cleaned.
std::string Dir(std::string_view path);
// ".exe" of "a.b\c.exe"; "" when the last element has no dot.
std::string Ext(std::string_view path);
// Splits after the last separator: dir + file == path.
std::pair<std::string, std::string> Split(std::string_view path);
// target relative to base, lexically; fails when no such path exists (other volume, ".." in base).
Result<std::string> Rel(std::string_view base, std::string_view target);
// Go's SplitList for Windows: ";"-separated, quotes keep a ";" and are removed; "" gives none.
std::vector<std::string> SplitList(std::string_view list);
std::string ToSlash(std::string_view path);
std::string FromSlash(std::string_view path);

// Plain text prefix, case-insensitive (no cleaning, no element boundary).
bool HasPrefixFold(std::string_view path, std::string_view prefix);
// path is dir or lies below it, both cleaned, compared case-insensitively at element boundaries:
// "D:\Work" covers "d:\work\a\b.exe" but not "D:\Workshop\x.exe".
bool IsUnder(std::string_view path, std::string_view dir);
// The same path once cleaned, case-insensitively.
bool EqualFold(std::string_view a, std::string_view b);

// Go's filepath.Match on Windows: * (never across \), ?, [a-z] and [^...] classes, no escape
// character, case-sensitive. A malformed pattern is an error ("syntax error in pattern").
Result<bool> Match(std::string_view pattern, std::string_view name);

}  // namespace veltrane::winpath
