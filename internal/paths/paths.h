// The per-user data directory where every package keeps its files. Nothing here creates it: each
// writer makes what it needs. The environment is read on every call.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace veltrane::paths {

// VELTRANE_HOME (trimmed) when set; else LOCALAPPDATA (or the temporary folder) joined with
// "Veltrane", or "Veltrane-dev" for the dev edition and for an executable that is not installed.
std::string Home();

// Home joined with the elements by the Windows path rules ("." and ".." resolved).
std::string Join(std::initializer_list<std::string_view> elems);
template <class... S>
std::string Join(const S&... elems) {
  return Join({std::string_view(elems)...});
}

// Whether this executable counts as not installed: no "installed.flag" beside it and not under
// either Program Files folder.
bool IsDev();

// Whether VELTRANE_EDITION selects the dev edition ("dev" in any case).
bool DevEdition();

// The Windows temporary folder as GetTempPath finds it: TMP, TEMP, USERPROFILE, then the Windows
// folder.
std::string TempDir();

}  // namespace veltrane::paths
