/*
 * Lists context-menu handlers by walking a fixed table of registry locations, and switches them
 * through value names under the current user's Blocked key. Reading and writing both pass CLSIDs
 * through normalizeCLSID, so a row's clsid, a blocked name and the argument of Set compare as
 * equal text. List reads the blocked names once and marks its rows from that set, so a switch
 * shows up only in the next List.
 */
#include "internal/ctxmenu/ctxmenu.h"

#include "base/json_record.h"
#include "base/text.h"
#include "platform/registry.h"

namespace veltrane::ctxmenu {

VELTRANE_JSON(Item, key, name, scope, clsid, dll, blocked, canToggle)

namespace reg = platform::reg;

namespace {

struct loc {
  reg::Root hive;
  std::string_view hiveName;
  std::string_view path;
  std::string_view scope;
};

constexpr loc kLocations[] = {
    {reg::HKLM, "HKLM", R"(Software\Classes\*\shellex\ContextMenuHandlers)", "文件 · 所有用户"},
    {reg::HKLM, "HKLM", R"(Software\Classes\Directory\shellex\ContextMenuHandlers)", "文件夹 · 所有用户"},
    {reg::HKLM, "HKLM", R"(Software\Classes\Directory\Background\shellex\ContextMenuHandlers)", "桌面空白 · 所有用户"},
    {reg::HKCU, "HKCU", R"(Software\Classes\*\shellex\ContextMenuHandlers)", "文件 · 当前用户"},
    {reg::HKCU, "HKCU", R"(Software\Classes\Directory\shellex\ContextMenuHandlers)", "文件夹 · 当前用户"},
    {reg::HKCU, "HKCU", R"(Software\Classes\Directory\Background\shellex\ContextMenuHandlers)", "桌面空白 · 当前用户"},
};

}  // namespace

// A missing or unreadable key gives an empty set, so every handler then counts as not blocked.
std::set<std::string> blockedSet() {
  std::set<std::string> out;
  auto k = reg::OpenKey(reg::HKCU, kBlockedKey, reg::Read);
  if (!k) return out;
  auto names = k->ReadValueNames();
  if (!names) return out;
  for (const auto& n : *names) {
    // Windows reads the names without regard to case.
    std::string c = normalizeCLSID(n);
    if (!c.empty()) out.insert(text::ToUpper(c));
  }
  return out;
}

std::string inprocServer(std::string_view clsid) {
  if (clsid.empty()) return "";
  auto k = reg::OpenKey(reg::HKLM, R"(Software\Classes\CLSID\)" + std::string(clsid) + R"(\InProcServer32)", reg::Read);
  if (!k) return "";
  return k->GetStringValue("").value_or("");
}

std::vector<Item> List() {
  std::set<std::string> blocked = blockedSet();
  std::vector<Item> out;
  for (const auto& l : kLocations) {
    auto k = reg::OpenKey(l.hive, l.path, reg::Read);
    if (!k) continue;
    auto subs = k->ReadSubKeyNames();
    if (!subs) continue;
    for (const auto& s : *subs) {
      auto sk = reg::OpenKey(*k, s, reg::Read);
      if (!sk) continue;
      Item it;
      // One subkey name can occur under several locations; the hive and path keep the rows apart.
      it.key = std::string(l.hiveName) + "|" + std::string(l.path) + "|" + s;
      it.name = cleanName(s);
      it.scope = l.scope;
      // A missing default value becomes "", which leaves dll empty and makes the row neither
      // blocked nor switchable.
      it.clsid = normalizeCLSID(sk->GetStringValue("").value_or(""));
      it.dll = inprocServer(it.clsid);
      it.canToggle = !it.clsid.empty();
      it.blocked = it.canToggle && blocked.contains(it.clsid);
      out.push_back(std::move(it));
    }
  }
  return out;
}

// Normalizes first and checks the shape after, so a GUID without braces or in lower case is
// accepted. Both checks come before CreateKey, so refused input does not even create the key.
Status Set(std::string_view clsid, bool off) {
  std::string c = normalizeCLSID(clsid);
  if (c.empty()) return Fail("这条没有 CLSID，不支持开关", Errc::kInvalid);
  // Any other text would become a value name under the Blocked key.
  if (!isGUID(c)) return Fail("CLSID 格式不对", Errc::kInvalid);
  auto k = reg::CreateKey(reg::HKCU, kBlockedKey, reg::SetValue | reg::QueryValue);
  if (!k) return Fail(k.error().Wrap("打不开 Blocked 键"));
  // The value's name alone carries the block: blockedSet reads names and ignores the data.
  if (off) return k->first.SetStringValue(c, "");
  // A value that is already absent is the state asked for, so unblocking twice succeeds.
  if (auto st = k->first.DeleteValue(c); !st && !st.error().Is(Errc::kNotFound)) return st;
  return {};
}

}  // namespace veltrane::ctxmenu
