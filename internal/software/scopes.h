// The three uninstall scopes, walked in this order by the list and named in every program id.
#pragma once

#include <string_view>

#include "platform/registry.h"

namespace veltrane::software {

inline constexpr std::string_view kUninstallKey = R"(Software\Microsoft\Windows\CurrentVersion\Uninstall)";

struct regScope {
  platform::reg::Root root;
  std::string_view name;
  platform::reg::View view;
};
inline constexpr regScope scopes[] = {
    {platform::reg::HKLM, "HKLM64", platform::reg::Wow64_64Key},
    {platform::reg::HKLM, "HKLM32", platform::reg::Wow64_32Key},
    {platform::reg::HKCU, "HKCU", 0},
};

}  // namespace veltrane::software
