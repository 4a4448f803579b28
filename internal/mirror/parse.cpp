// The source listings as published, and the few texts the installer reads back: pure functions.
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "base/json_record.h"
#include "base/text.h"
#include "internal/mirror/mirror.h"

namespace veltrane::mirror {

// One entry of Node's index.json; `lts` is false or the release line's code name.
struct nodeItem {
  std::string version;
  // Kept as a raw JSON value because the type differs between entries: a boolean in some, a string
  // in others.
  json::Value lts;
  std::vector<std::string> files;
};
VELTRANE_JSON(nodeItem, version, lts, files)
VELTRANE_JSON(goFile, filename, os, arch, kind, sha256, size)
VELTRANE_JSON(goRelease, version, stable, files)

namespace {

// The slash after the version marks a folder, so links to files do not match. The pattern is
// compiled once, on first use.
const RE2& verDirRe() {
  static const RE2 re(R"re(href=["']?(3\.\d+\.\d+)/)re");
  return re;
}
// Requires a quote, a bracket or a space after .exe, so a link to a companion file such as
// python-3.13.1-amd64.exe.asc is not taken for the installer.
const RE2& pyExeRe() {
  static const RE2 re(R"re(href=["']?(python-3\.(\d+)\.(\d+)-amd64\.exe)["'>\s])re");
  return re;
}
// Needs no href, since the name may stand anywhere in a flat listing.
const RE2& pyFlatRe() {
  static const RE2 re(R"re(python-3\.(\d+)\.(\d+)-amd64\.exe)re");
  return re;
}
const RE2& verRe() {
  static const RE2 re(R"re((\d+)\.(\d+)\.(\d+))re");
  return re;
}

// A version part as a number; a part that is not all digits counts 0, a huge one saturates.
int64_t part(std::string_view s) {
  int64_t v = 0;
  // from_chars stops at the first character that is not a digit, so 1x yields 1 with p short of
  // the end, and the check below turns it into 0. An empty part gives an error code and is 0 too.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return INT64_MAX;
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return 0;
  return v;
}

// The newest Python 3 minor version that is offered; pyVersionDirs and pyFlat both skip anything
// above it.
constexpr int kNewestMinor = 13;

}  // namespace

// Compares the first three parts from the left and stops at the first difference: 1.22.10 against
// 1.22.9 is decided by 10 over 9 and gives 1.
int compareVer(std::string_view a, std::string_view b) {
  auto pa = text::Split(a, ".");
  auto pb = text::Split(b, ".");
  for (size_t i = 0; i < 3; i++) {
    int64_t x = i < pa.size() ? part(pa[i]) : 0;
    int64_t y = i < pb.size() ? part(pb[i]) : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

namespace detail {

// Takes the first match in list order and does not sort, so it relies on the list being newest
// first.
Result<std::optional<std::string>> pickNode(std::string_view body) {
  auto v = json::Parse(body);
  if (!v) return Fail(v.error());
  if (!v->is_array()) return Fail("index.json 不是列表");
  for (const auto& e : *v) {
    nodeItem it;
    // An entry of an unexpected shape is skipped, so one odd record does not spoil the whole list.
    if (!json::FromValue(e, it)) continue;
    if (it.lts.is_boolean() && !it.lts.get<bool>()) continue;
    if (std::find(it.files.begin(), it.files.end(), "win-x64-msi") == it.files.end()) continue;
    return std::optional<std::string>(std::move(it.version));
  }
  // An empty optional means a readable list without a match; a body that cannot be used is an
  // error instead.
  return std::optional<std::string>();
}

// Also relies on list order. A stable release without a fitting file is passed over for the next
// one, and the hash is returned as listed.
Result<std::optional<std::pair<goRelease, goFile>>> pickGo(std::string_view body) {
  auto v = json::Parse(body);
  if (!v) return Fail(v.error());
  if (!v->is_array()) return Fail("Go 清单不是列表");
  for (const auto& e : *v) {
    goRelease r;
    if (!json::FromValue(e, r) || !r.stable) continue;
    for (const auto& f : r.files)
      if (f.os == "windows" && f.arch == "amd64" && f.kind == "installer")
        return std::optional<std::pair<goRelease, goFile>>(std::pair{r, f});
  }
  return std::optional<std::pair<goRelease, goFile>>();
}

std::vector<std::string> pyVersionDirs(std::string_view listing) {
  struct V {
    std::string dir;
    int64_t minor, patch;
  };
  std::vector<V> found;
  re2::StringPiece in(listing.data(), listing.size());
  std::string dir;
  while (RE2::FindAndConsume(&in, verDirRe(), &dir)) {
    auto p = text::Split(dir, ".");
    if (p.size() != 3) continue;
    int64_t minor = part(p[1]);
    if (minor > kNewestMinor) continue;
    // A listing may link the same folder twice, and the caller would then fetch it twice.
    if (std::any_of(found.begin(), found.end(), [&](const V& x) { return x.dir == dir; })) continue;
    found.push_back({dir, minor, part(p[2])});
  }
  // Sorts by numbers: as text, 3.13.9 would come before 3.13.10.
  std::stable_sort(found.begin(), found.end(), [](const V& a, const V& b) {
    return a.minor != b.minor ? a.minor > b.minor : a.patch > b.patch;
  });
  std::vector<std::string> out;
  for (auto& v : found) out.push_back(std::move(v.dir));
  return out;
}

// Applies no version limit; that was done when the folder was chosen.
std::optional<std::string> pyExe(std::string_view listing) {
  std::string file;
  if (!RE2::PartialMatch(re2::StringPiece(listing.data(), listing.size()), pyExeRe(), &file)) return std::nullopt;
  return file;
}

std::optional<std::pair<std::string, std::string>> pyFlat(std::string_view listing) {
  re2::StringPiece in(listing.data(), listing.size());
  std::string minor, patch;
  std::optional<std::pair<int64_t, int64_t>> best;
  while (RE2::FindAndConsume(&in, pyFlatRe(), &minor, &patch)) {
    std::pair<int64_t, int64_t> v{part(minor), part(patch)};
    if (v.first > kNewestMinor) continue;
    // Pairs compare by minor first and then by patch, so (13, 1) beats (12, 8).
    if (!best || v > *best) best = v;
  }
  if (!best) return std::nullopt;
  // The file name is rebuilt from the two numbers, so name and version agree.
  std::string version = "3." + std::to_string(best->first) + "." + std::to_string(best->second);
  return std::pair{"python-" + version + "-amd64.exe", version};
}

std::optional<std::string> shasumFor(std::string_view list, std::string_view file) {
  for (const auto& line : text::Split(list, "\n")) {
    auto f = text::Fields(line);
    if (f.size() != 2) continue;
    std::string_view name = f[1];
    if (!name.empty() && name[0] == '*') name.remove_prefix(1);
    // The whole name must be equal, and the hash is lowered to compare with a computed one.
    if (name == file) return text::ToLower(f[0]);
  }
  return std::nullopt;
}

std::string versionIn(std::string_view out) {
  std::string a, b, c;
  if (!RE2::PartialMatch(re2::StringPiece(out.data(), out.size()), verRe(), &a, &b, &c)) return "";
  return a + "." + b + "." + c;
}

// Walks the subject one key and value at a time. For CN=a, O="b, c", C=US it reads cn with a,
// skips the comma, reads o and returns b, c with its comma. Searching for O= as text would also
// hit the inside of other values.
std::string subjectOrg(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == ',' || s[i] == '+')) i++;
    size_t eq = s.find('=', i);
    if (eq == std::string_view::npos) return "";
    std::string key = text::ToLower(text::TrimSpace(s.substr(i, eq - i)));
    i = eq + 1;
    while (i < s.size() && s[i] == ' ') i++;
    std::string value;
    if (i < s.size() && s[i] == '"') {
      // Quoted: a doubled quote stands for one, and commas inside are part of the value.
      for (i++; i < s.size(); i++) {
        if (s[i] == '"') {
          if (i + 1 < s.size() && s[i + 1] == '"') {
            value += '"';
            i++;
            continue;
          }
          i++;
          break;
        }
        value += s[i];
      }
      while (i < s.size() && s[i] != ',' && s[i] != '+') i++;
    } else {
      size_t end = s.find_first_of(",+", i);
      if (end == std::string_view::npos) end = s.size();
      value = std::string(text::TrimSpace(s.substr(i, end - i)));
      // Left on the separator, which the top of the loop skips.
      i = end;
    }
    if (key == "o") return value;
  }
  return "";
}

Result<std::string> fileNameOf(std::string_view u) {
  // Without a query or fragment this is npos, and substr then keeps the whole URL.
  size_t cut = u.find_first_of("?#");
  std::string_view path = u.substr(0, cut);
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Dots are allowed here, so two in a row would pass; the separate test below refuses them. The
  // plus sign refuses an empty name.
  static const RE2 plain("[A-Za-z0-9._-]+");
  bool bad = name.find("..") != std::string_view::npos || name.find('\\') != std::string_view::npos ||
             text::ToLower(name).find("%5c") != std::string::npos ||
             !RE2::FullMatch(re2::StringPiece(name.data(), name.size()), plain);
  if (bad) return Failf("安装包文件名不合规（{}），已中止", name);
  return std::string(name);
}

}  // namespace detail
}  // namespace veltrane::mirror
