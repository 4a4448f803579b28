#include "platform/shell.h"

#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>

#include <fmt/core.h>

#include "base/clock.h"
#include "base/text.h"
#include "base/winerr.h"
#include "base/winpath.h"
#include "platform/fs.h"
#include "platform/linux/mapping.h"
#include "platform/machine.h"
#include "platform/registry.h"

namespace veltrane::platform::shell {

namespace {

constexpr std::string_view kBitBucketVolume = R"(Software\Microsoft\Windows\CurrentVersion\Explorer\BitBucket\Volume\)";
constexpr int64_t kFiletimeUnixEpoch = 116444736000000000;  // 1970-01-01 in 100 ns steps since 1601
constexpr int64_t kMiB = 1 << 20;

// Windows error codes RecycleFiles reports.
constexpr int32_t kErrFileNotFound = 2;
constexpr int32_t kErrAccessDenied = 5;
constexpr int32_t kErrNotSameDevice = 17;
constexpr int32_t kErrGenFailure = 31;
constexpr int32_t kErrSharingViolation = 32;
constexpr int32_t kErrInvalidParameter = 87;
constexpr int32_t kErrDirNotEmpty = 145;
constexpr int32_t kErrAlreadyExists = 183;
constexpr int32_t kDeInvalidFiles = 0x7C;  // the shell's own code for a source it cannot take

Seam<EmptyHook> emptyHook;

char upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

// The drive letter of "X:", "X:\" or "x:/" and nothing more; 0 otherwise.
char rootLetter(std::string_view root) {
  if (root.size() < 2 || root.size() > 3 || root[1] != ':') return 0;
  if (!std::isalpha(static_cast<unsigned char>(root[0]))) return 0;
  if (root.size() == 3 && !winpath::IsSeparator(root[2])) return 0;
  return upper(root[0]);
}

// The letter of an absolute drive path ("C:\x"); 0 for relative, rooted or UNC paths.
char pathLetter(std::string_view path) {
  if (!winpath::IsAbs(path)) return 0;
  std::string vol = winpath::VolumeName(path);
  return vol.size() == 2 ? rootLetter(vol) : 0;
}

int32_t winCode(const Error& e) {
  switch (e.code()) {
    case Errc::kNotFound: return kErrFileNotFound;
    case Errc::kAccessDenied: return kErrAccessDenied;
    case Errc::kInUse: return kErrSharingViolation;
    case Errc::kCrossDevice: return kErrNotSameDevice;
    case Errc::kExists: return kErrAlreadyExists;
    case Errc::kNotEmpty: return kErrDirNotEmpty;
    case Errc::kInvalid: return kErrInvalidParameter;
    default: return kErrGenFailure;
  }
}

// The per-volume DWORD value, when it exists with that type.
std::optional<uint32_t> bitBucketDword(char drive, std::string_view name) {
  auto vol = VolumeNameForMountPoint(fmt::format("{}:\\", drive));
  if (!vol) return std::nullopt;
  size_t open = vol->find('{'), close = vol->find('}');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  auto key = reg::OpenKey(reg::HKCU, std::string(kBitBucketVolume) + vol->substr(open, close - open + 1), reg::Read);
  if (!key) return std::nullopt;
  reg::ValueType type = reg::NONE;
  auto v = key->GetIntegerValue(name, &type);
  if (!v || type != reg::DWORD) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

// What goes into the index: the file's size, a folder's files summed (links count nothing).
int64_t itemSize(const std::string& path, const fs::Info& info) {
  if (!info.IsDir()) return info.size;
  int64_t sum = 0;
  (void)fs::Walk(path, [&](const std::string&, const fs::Info& i) {
    if (i.IsFile()) sum += i.size;
    return fs::WalkAction::kContinue;
  });
  return sum;
}

void putLE(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; i++) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string indexBytes(const std::string& origPath, int64_t size, Time deleted) {
  std::u16string wide = text::ToUTF16(origPath);
  std::string out;
  putLE(out, 2, 8);
  putLE(out, static_cast<uint64_t>(size), 8);
  putLE(out, static_cast<uint64_t>(deleted.UnixNano() / 100 + kFiletimeUnixEpoch), 8);
  putLE(out, wide.size() + 1, 4);
  for (char16_t u : wide) putLE(out, u, 2);
  putLE(out, 0, 2);
  return out;
}

std::string randomTag() {
  static constexpr std::string_view kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, kChars.size() - 1);
  std::string s;
  for (int i = 0; i < 6; i++) s.push_back(kChars[pick(rng)]);
  return s;
}

// A bin served by a mount of its own (the host profile's, in the emulated state) may not exist yet;
// it and its members are made private to the user.
void makeBinMount(const std::string& bin) {
  for (const auto& m : Current().mounts) {
    if (!text::EqualFold(m.prefix, bin)) continue;
    std::vector<std::string> hosts{m.host};
    hosts.insert(hosts.end(), m.members.begin(), m.members.end());
    for (const auto& h : hosts) {
      std::error_code ec;
      std::filesystem::create_directories(std::filesystem::path(h).parent_path(), ec);
      ::mkdir(h.c_str(), 0700);
    }
  }
}

// Moves the object an answer holds into the bin folder as a "$I"/"$R" pair, acting on that object;
// 0 or a Windows error code.
int32_t moveHeldToBin(const place::Answer& judged, const std::string& bin, int64_t size) {
  makeBinMount(bin);
  if (auto st = fs::MkdirAll(bin); !st) return winCode(st.error());
  std::optional<detail::NewEntriesBeside> beside;
  if (auto host = fs::Resolve(judged.real)) beside.emplace(*host);
  std::string ext = winpath::Ext(judged.real);
  std::string index = indexBytes(judged.real, size, clock::Now());
  for (int attempt = 0; attempt < 16; attempt++) {
    std::string suffix = randomTag() + ext;
    std::string iPath = winpath::Join(bin, "$I" + suffix);
    std::string rPath = winpath::Join(bin, "$R" + suffix);
    if (fs::Exists(iPath) || fs::Exists(rPath)) continue;
    place::Answer into = place::HoldNew(rPath);
    if (!into.allowed || into.exists) continue;
    // The index goes first, so that a crash between the steps leaves an orphan index, never content
    // that nothing describes.
    if (auto st = fs::WriteFileAtomic(iPath, index); !st) return winCode(st.error());
    auto mv = place::Move(judged, into, {.copyAcross = false});
    if (mv) return 0;
    (void)fs::Remove(iPath);
    if (!mv.error().Is(Errc::kExists)) return winCode(mv.error());
  }
  return kErrAlreadyExists;
}

int32_t recycleOne(const std::string& given) {
  char letter = pathLetter(given);
  if (letter == 0) return kDeInvalidFiles;
  std::string path = winpath::Clean(given);
  if (winpath::Dir(path) == path) return kErrAccessDenied;  // a drive root never goes
  auto info = fs::Lstat(path);
  if (!info) return winCode(info.error());
  int64_t size = itemSize(path, *info);
  bool permanent = RecycleDisabled(letter);
  if (!permanent) {
    auto cap = bitBucketDword(letter, "MaxCapacity");
    permanent = cap && *cap > 0 && size > static_cast<int64_t>(*cap) * kMiB;
  }
  if (permanent) {
    auto st = fs::RemoveAll(path);
    return st ? 0 : winCode(st.error());
  }
  std::string bin = RecycleBinFolder(letter);
  if (bin.empty()) return kErrAccessDenied;  // no user to file it under: refuse rather than lose it
  place::Answer held = place::HoldNew(path);
  if (!held.allowed || !held.exists) return kErrFileNotFound;
  return moveHeldToBin(held, bin, size);
}

bool isItemName(std::string_view name, std::string_view tag) {
  return name.size() > 2 && text::HasPrefixFold(name, tag);
}

// Empties one drive's bin of the current user; false when an entry stayed.
bool emptyDrive(char letter) {
  std::string bin = RecycleBinFolder(letter);
  if (bin.empty()) return true;
  auto entries = fs::List(bin);
  if (!entries) return entries.error().Is(Errc::kNotFound);
  bool ok = true;
  // Contents first: an index whose content could not go stays with it, so the item still shows.
  std::set<std::string> kept;
  for (const auto& e : *entries) {
    if (!isItemName(e.name, "$R")) continue;
    if (!fs::RemoveAll(winpath::Join(bin, e.name))) {
      ok = false;
      kept.insert(text::ToUpper(e.name.substr(2)));
    }
  }
  for (const auto& e : *entries) {
    if (!isItemName(e.name, "$I") || kept.contains(text::ToUpper(e.name.substr(2)))) continue;
    if (!fs::RemoveAll(winpath::Join(bin, e.name))) ok = false;
  }
  return ok;
}

}  // namespace

uint32_t LogicalDrives() {
  uint32_t mask = 0;
  for (const auto& d : Current().drives) {
    char l = upper(d.letter);
    if (l >= 'A' && l <= 'Z') mask |= 1u << (l - 'A');
  }
  return mask;
}

uint32_t GetDriveType(std::string_view root) {
  char letter = rootLetter(root);
  if (letter == 0) return kDriveNoRootDir;
  auto d = DriveOf(letter);
  if (!d) return kDriveNoRootDir;
  static const std::pair<std::string_view, DriveType> kTypes[] = {
      {"fixed", kDriveFixed},   {"removable", kDriveRemovable}, {"network", kDriveRemote},
      {"cdrom", kDriveCdrom},   {"ramdisk", kDriveRamdisk},
  };
  for (const auto& [name, type] : kTypes) {
    if (text::EqualFold(d->type, name)) return type;
  }
  return kDriveUnknown;
}

Result<std::string> VolumeNameForMountPoint(std::string_view root) {
  // The function takes a mount point with its trailing backslash and nothing else.
  char letter = root.size() == 3 && root[2] == '\\' ? rootLetter(root) : 0;
  if (letter == 0) return Fail(std::string(winerr::kInvalidParameter), Errc::kInvalid);
  auto d = DriveOf(letter);
  if (!d) return Fail(std::string(winerr::kFileNotFound), Errc::kNotFound);
  if (d->volumeGuid.empty()) return Fail(std::string(winerr::kInvalidParameter), Errc::kInvalid);
  std::string guid = d->volumeGuid;
  if (guid.front() != '{') guid = "{" + guid + "}";
  return fmt::format("\\\\?\\Volume{}\\", guid);
}

std::string CurrentSID() { return Current().userSid; }

std::string RecycleBinFolder(char drive) {
  std::string sid = CurrentSID();
  if (sid.empty()) return "";
  return fmt::format("{}:\\$Recycle.Bin\\{}", upper(drive), sid);
}

bool RecycleDisabled(char drive) {
  if (bitBucketDword(drive, "NukeOnDelete") == 1u) return true;
  return bitBucketDword(drive, "MaxCapacity") == 0u;
}

int32_t EmptyRecycleBin(std::string_view root, uint32_t /*flags*/) {
  if (EmptyHook hook = emptyHook.Get()) {
    if (auto r = hook(root)) return *r;
  }
  std::vector<char> letters;
  if (root.empty()) {
    for (const auto& d : Current().drives) {
      if (GetDriveType(fmt::format("{}:\\", d.letter)) == kDriveFixed) letters.push_back(upper(d.letter));
    }
  } else {
    // Any path on the drive names its bin, as with the shell.
    char letter = pathLetter(root);
    if (letter == 0) letter = rootLetter(root);
    if (letter == 0 || !DriveOf(letter)) return kEInvalidArg;
    letters.push_back(letter);
  }
  bool ok = true;
  for (char l : letters) ok = emptyDrive(l) && ok;
  return ok ? kSOk : kEFail;
}

int32_t RecycleHeld(const place::Answer& judged) {
  if (!judged.allowed || !judged.held) return kErrAccessDenied;
  if (!judged.exists) return kErrFileNotFound;
  char letter = pathLetter(judged.real);
  if (letter == 0) return kDeInvalidFiles;
  if (winpath::Dir(judged.real) == judged.real) return kErrAccessDenied;
  int64_t size = judged.info.IsDir() ? itemSize(judged.real, judged.info) : judged.info.size;
  bool permanent = RecycleDisabled(letter);
  if (!permanent) {
    auto cap = bitBucketDword(letter, "MaxCapacity");
    permanent = cap && *cap > 0 && size > static_cast<int64_t>(*cap) * kMiB;
  }
  if (permanent) {
    auto st = judged.info.IsDir() ? place::RemoveAll(judged) : place::Unlink(judged);
    return st ? 0 : winCode(st.error());
  }
  std::string bin = RecycleBinFolder(letter);
  if (bin.empty()) return kErrAccessDenied;
  return moveHeldToBin(judged, bin, size);
}

FileOpResult RecycleFiles(const std::vector<std::string>& paths, uint32_t /*flags*/) {
  for (const auto& p : paths) {
    if (int32_t code = recycleOne(p); code != 0) return {code, true};
  }
  return {};
}

ScopedEmptyHook::ScopedEmptyHook(EmptyHook hook) : Scoped(emptyHook, std::move(hook)) {}

}  // namespace veltrane::platform::shell
