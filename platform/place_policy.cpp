#include "platform/place_policy.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "base/winpath.h"

namespace veltrane::platform::place {

namespace {

constexpr size_t kKinds = static_cast<size_t>(Kind::kUserData) + 1;
constexpr size_t kActs = std::size(kPurposes);

// Rows: kinds in declaration order; columns: purposes in declaration order
// (clean, clean root, shred, dedup, leftover, restore into, move away, quarantine, organise).
// a = the place and every folder holding it refused, i = its inside refused too, k = at (or above)
// refused, but below a folder the act takes it stays instead, c = a folder straight inside it refused,
// - = open.
constexpr std::string_view kTable[kKinds] = {
    //           Cl  CR  Sh  Dd  Lo  Re  Mv  Qu  Or
    /* Root      */ "a   a   a   a   a   a   a   a   a",
    /* Users     */ "a   a   a   a   a   a   a   a   a",
    /* OwnProf   */ "a   a   a   a   ac  a   a   a   a",
    /* OtherProf */ "ai  ai  ai  ai  a   ai  a   ai  ai",
    /* Public    */ "ai  ai  ai  ai  a   ai  a   a   a",
    /* Windows   */ "ai  ai  ai  ai  ai  ai  ai  ai  ai",
    /* ProgFiles */ "ai  ai  ai  ai  a   ai  a   ai  ai",
    /* ProgData  */ "ai  ai  ai  ai  a   ai  a   a   ai",
    /* Data      */ "k   a   ai  ai  ai  ai  ai  ai  ai",
    /* Program   */ "k   a   ai  ai  ai  ai  ai  ai  ai",
    /* SysArea   */ "ai  ai  ai  ai  ai  ai  ai  ai  ai",
    /* SysData   */ "ai  ai  ai  ai  ai  ai  a   ai  ai",
    /* AppData   */ "-   -   -   -   a   -   a   -   -",
    /* UserData  */ "ki  ai  -   -   ai  -   ai  -   -",
};

constexpr std::string_view cell(Kind k, Purpose p) {
  std::string_view row = kTable[static_cast<size_t>(k)];
  size_t col = static_cast<size_t>(p);
  size_t at = 0;
  for (size_t i = 0; i < col; ++i) {
    at = row.find_first_not_of(' ', row.find(' ', at));
  }
  size_t end = row.find(' ', at);
  return row.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
}

// Every row names every purpose: a purpose added without its column would read as open.
constexpr bool complete() {
  for (std::string_view row : kTable) {
    size_t cells = 0;
    for (size_t i = 0; i < row.size(); ++i) {
      if (row[i] != ' ' && (i == 0 || row[i - 1] == ' ')) ++cells;
    }
    if (cells != kActs) return false;
  }
  return true;
}
static_assert(complete(), "each kind of place has a rule for each purpose");

// The mover's refusal of the user's own folders says what they are: not a program's folder.
std::optional<std::string> ownFolder(Kind k, Purpose p) {
  bool own = k == Kind::kUserData || k == Kind::kAppData || k == Kind::kOwnProfile;
  if (p == Purpose::kMoveAway && own) return "是你的个人文件夹，不是程序的安装目录，不能搬走";
  return std::nullopt;
}

std::string envOr(const Machine& m, std::string_view name, std::string_view fallback) {
  std::string v = m.env(name);
  return v.empty() || !winpath::IsAbs(v) ? std::string(fallback) : v;
}

// The user's own folders, as the profile names them.
constexpr std::string_view kUserFolders[] = {"Documents", "Desktop",   "Downloads",   "Pictures", "Videos",   "Music",
                                             "Favorites", "Contacts",  "Links",       "Saved Games", "Searches", "OneDrive"};

constexpr std::string_view kVariables[] = {
    "SystemDrive",  "SystemRoot", "WINDIR",       "ProgramFiles",       "ProgramW6432",
    "ProgramFiles(x86)", "ProgramData", "ALLUSERSPROFILE", "PUBLIC",   "USERPROFILE",
    "VELTRANE_HOME", "LOCALAPPDATA", "CommonProgramFiles", "CommonProgramFiles(x86)", "CommonProgramW6432",
    "APPDATA",      "TMP",        "TEMP"};

}  // namespace

Rule RuleFor(Kind k, Purpose p) {
  std::string_view c = cell(k, p);
  Rule r;
  r.inside = c.find('i') != std::string_view::npos;
  r.keep = c.find('k') != std::string_view::npos;
  r.at = r.keep || c.find('a') != std::string_view::npos;
  r.child = c.find('c') != std::string_view::npos;
  return r;
}

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kRoot: return "磁盘根目录";
    case Kind::kUsers: return "用户目录";
    case Kind::kOwnProfile: return "当前用户的个人文件夹";
    case Kind::kOtherProfile: return "其他用户的个人文件夹";
    case Kind::kPublic: return "公用文件夹";
    case Kind::kWindows: return "系统目录";
    case Kind::kProgramFiles: return "程序安装目录";
    case Kind::kProgramData: return "程序数据目录";
    case Kind::kData: return "本程序的数据目录";
    case Kind::kProgram: return "本程序自身目录";
    case Kind::kSystemArea:
    case Kind::kSystemData: return "系统关键目录";
    case Kind::kAppData: return "应用数据目录";
    case Kind::kUserData: return "个人资料目录";
  }
  return "受保护的位置";
}

std::string_view Verb(Purpose p) {
  switch (p) {
    case Purpose::kClean:
    case Purpose::kCleanRoot: return "清理";
    case Purpose::kShred: return "粉碎";
    case Purpose::kDedup: return "删除重复文件";
    case Purpose::kLeftover: return "删除残留";
    case Purpose::kRestoreInto: return "还原到这里";
    case Purpose::kMoveAway: return "搬走";
    case Purpose::kQuarantine: return "隔离";
    case Purpose::kOrganise: return "整理";
  }
  return "改动";
}

std::string RefusedAt(Kind k, Purpose p) {
  if (auto own = ownFolder(k, p)) return *own;
  return fmt::format("是受保护的位置（{}），不能{}", KindName(k), Verb(p));
}

std::string RefusedAbove(std::string_view place, Kind k, Purpose p) {
  return fmt::format("包含受保护的位置 {}（{}），不能{}", place, KindName(k), Verb(p));
}

std::string RefusedInside(std::string_view place, Kind k, Purpose p) {
  if (auto own = ownFolder(k, p)) return *own;
  return fmt::format("位于受保护的位置 {}（{}）之内，不能{}", place, KindName(k), Verb(p));
}

bool Shallow(std::string_view canon) {
  std::string c = winpath::Clean(canon);
  return c.size() <= winpath::VolumeName(c).size() + 2;
}

bool ShallowRefused(Purpose p) { return p == Purpose::kClean || p == Purpose::kCleanRoot || p == Purpose::kLeftover; }

std::string RefusedShallow(Purpose p) { return fmt::format("离磁盘根目录太近，不能{}", Verb(p)); }

bool OpenOnlyAsWritten(Purpose p) { return p == Purpose::kCleanRoot; }

std::optional<std::string_view> Said(Purpose p) {
  if (p == Purpose::kCleanRoot) return "命中本地保护红线";
  return std::nullopt;
}

std::vector<Place> Places(const Machine& m) {
  std::vector<Place> out;
  auto add = [&](std::string_view path, Kind k) {
    if (auto c = m.canon(path)) out.push_back({std::move(*c), k});
  };
  for (const std::string& v : m.roots) add(v + "\\", Kind::kRoot);
  std::string sysDrive = envOr(m, "SystemDrive", "C:");
  while (!sysDrive.empty() && sysDrive.back() == '\\') sysDrive.pop_back();
  // Both where the environment says and where Windows puts them: a misset variable must not
  // leave the real folder unguarded.
  struct {
    std::vector<std::string_view> vars;
    std::string_view rel;
    Kind kind;
  } const system[] = {
      {{"SystemRoot", "WINDIR"}, "Windows", Kind::kWindows},
      {{"ProgramFiles", "ProgramW6432"}, "Program Files", Kind::kProgramFiles},
      {{"ProgramFiles(x86)"}, "Program Files (x86)", Kind::kProgramFiles},
      {{"ProgramData", "ALLUSERSPROFILE"}, "ProgramData", Kind::kProgramData},
      {{"PUBLIC"}, "Users\\Public", Kind::kPublic},
  };
  for (const auto& z : system) {
    add(sysDrive + "\\" + std::string(z.rel), z.kind);
    for (std::string_view v : z.vars) {
      std::string val = m.env(v);
      if (!val.empty()) add(val, z.kind);
    }
  }
  std::string own = m.env("USERPROFILE");
  auto ownCanon = own.empty() ? std::nullopt : m.canon(own);
  if (ownCanon) out.push_back({*ownCanon, Kind::kOwnProfile});
  // Every profile: the folders in the profiles' folder (links there, such as "All Users", lead
  // to places judged on their own).
  std::vector<std::string> usersDirs{sysDrive + "\\Users"};
  if (m.hostProfiles) {
    usersDirs.push_back(*m.hostProfiles);
  } else if (ownCanon) {
    usersDirs.push_back(winpath::Dir(*ownCanon));
  }
  for (const std::string& u : usersDirs) {
    auto uc = m.canon(u);
    if (!uc) continue;
    out.push_back({*uc, Kind::kUsers});
    for (const std::string& name : m.folders(*uc)) {
      std::string p = winpath::Join(*uc, name);
      if (ownCanon && winpath::EqualFold(p, *ownCanon)) continue;
      add(p, text::EqualFold(name, "Public") ? Kind::kPublic : Kind::kOtherProfile);
    }
  }
  std::string data = m.env("VELTRANE_HOME");
  if (!data.empty()) add(data, Kind::kData);
  std::string local = m.env("LOCALAPPDATA");
  // Where the data folder goes without a local application data folder: the temp folder's.
  std::string dataBase = local;
  for (std::string_view v : {"TMP", "TEMP", "USERPROFILE"}) {
    if (!dataBase.empty()) break;
    dataBase = m.env(v);
  }
  if (!dataBase.empty()) {
    add(winpath::Join(dataBase, "Veltrane"), Kind::kData);
    add(winpath::Join(dataBase, "Veltrane-dev"), Kind::kData);
  }
  if (!m.exePath.empty()) add(winpath::Dir(m.exePath), Kind::kProgram);
  std::vector<char> letters{sysDrive.empty() ? 'C' : sysDrive[0]};
  for (const std::string& v : m.roots) letters.push_back(v[0]);
  std::sort(letters.begin(), letters.end());
  letters.erase(std::unique(letters.begin(), letters.end()), letters.end());
  for (char l : letters) {
    for (std::string_view name : {"$Recycle.Bin", "System Volume Information", "Boot", "Recovery"}) {
      add(fmt::format("{}:\\{}", l, name), Kind::kSystemArea);
    }
    for (std::string_view name : {"Tencent Files", "WeChat Files"}) add(fmt::format("{}:\\{}", l, name), Kind::kUserData);
  }
  add(winpath::Join(envOr(m, "ProgramData", sysDrive + "\\ProgramData"), "Microsoft"), Kind::kSystemData);
  for (std::string_view v : {"CommonProgramFiles", "CommonProgramFiles(x86)", "CommonProgramW6432"}) {
    std::string val = m.env(v);
    if (!val.empty()) add(val, Kind::kProgramFiles);
  }
  add(sysDrive + "\\Program Files\\Common Files", Kind::kProgramFiles);
  add(sysDrive + "\\Program Files (x86)\\Common Files", Kind::kProgramFiles);
  std::string roaming = m.env("APPDATA");
  if (!roaming.empty()) add(roaming, Kind::kAppData);
  if (!local.empty()) {
    add(local, Kind::kAppData);
    for (std::string_view d : {"Microsoft\\Windows", "Packages", "Microsoft\\Edge\\User Data", "Google\\Chrome\\User Data"}) {
      add(winpath::Join(local, d), Kind::kUserData);
    }
  }
  if (!own.empty()) {
    for (std::string_view d : kUserFolders) add(winpath::Join(own, d), Kind::kUserData);
  }
  return out;
}

std::vector<std::string> OpenInside(Purpose p, const std::function<std::string(std::string_view)>& env) {
  Machine m{.env = env};
  std::vector<std::string> written;
  // Both temp folders and the common start-up folder are places every user can write: the cleaner
  // and the shredder work there, and what a scan finds there is quarantined from there.
  if (p == Purpose::kClean || p == Purpose::kCleanRoot || p == Purpose::kShred || p == Purpose::kRestoreInto ||
      p == Purpose::kDedup || p == Purpose::kQuarantine) {
    written.push_back(winpath::Join(envOr(m, "SystemRoot", envOr(m, "WINDIR", R"(C:\Windows)")), "Temp"));
    written.push_back(R"(C:\Windows\Temp)");
  }
  if (p == Purpose::kQuarantine) {
    for (const std::string& data : {envOr(m, "ProgramData", R"(C:\ProgramData)"), std::string(R"(C:\ProgramData)")}) {
      written.push_back(winpath::Join(data, "Microsoft", "Windows", "Start Menu", "Programs", "Startup"));
    }
  }
  return written;
}

std::span<const std::string_view> PlaceVariables() { return kVariables; }

}  // namespace veltrane::platform::place
