/*
 * Turns a PE image into a peInfo record, then the record into points and reasons. analyzePEInput
 * parses the headers, streams the raw data of each section that has any through a sectionScan for
 * entropy and manifest text, and reads the imports; the API flags come after that, since they
 * search the finished list. score and Strong look only at the record, so they work on a peInfo
 * filled in by hand. Words are matched as substrings of lower-cased text, so the tables below must
 * stay lower case.
 */
#include "internal/avengine/pe.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/core.h>

#include "base/text.h"

namespace veltrane::av::engine {
namespace {

const std::initializer_list<std::string_view> kPackerWords = {
    "upx", "aspack", "themida", "vmp", "vmprotect", "enigma", "petite", "mpress"};
const std::initializer_list<std::string_view> kNetworkWords = {
    "urldownloadtofile", "internetopen", "internetconnect", "httpopenrequest", "winhttpopen", "winhttpconnect",
    "wsastartup",        "socket",       "connect",         "send",            "recv"};
// Ordinary programs import some of these too, so score gives the flag points only together with
// network imports and no certificate table.
const std::initializer_list<std::string_view> kMemoryUnpackWords = {
    "virtualalloc", "virtualprotect", "writeprocessmemory", "loadlibrary", "getprocaddress"};
constexpr std::array<std::string_view, 3> kInjectionTriad = {"writeprocessmemory", "virtualallocex",
                                                             "createremotethread"};
constexpr std::string_view kAdminManifest = "requireadministrator";

// Applies to the section holding the entry point; the top entropy band in score repeats the value
// as a literal.
constexpr double kHighEntropy = 7.5;

using byteCounts = std::array<uint64_t, 256>;

// Shannon entropy. total must be the sum of counts: two byte values at half each give 0.5 + 0.5 =
// 1 bit, and 256 equally frequent values give 8.
double entropyOf(const byteCounts& counts, uint64_t total) {
  if (total == 0) return 0;
  double e = 0;
  for (uint64_t c : counts) {
    // log2(0) is minus infinity, and zero times that would turn the whole sum into NaN.
    if (c == 0) continue;
    double p = double(c) / double(total);
    e -= p * std::log2(p);
  }
  return e;
}

// The "|" keeps a word from matching across the end of one import and the start of the next.
std::string importsText(const peInfo& f) { return text::ToLower(text::Join(f.Imports, "|")); }

bool hasTriad(std::string_view imports) {
  return std::all_of(kInjectionTriad.begin(), kInjectionTriad.end(),
                     [&](std::string_view w) { return imports.find(w) != std::string_view::npos; });
}

// One pass over a section's raw data: byte counts for the entropy, and the manifest test for the
// resource section. The tail of the previous chunk is kept so a word split across chunks is seen.
struct sectionScan {
  byteCounts counts{};
  uint64_t total = 0;
  bool wantManifest = false;
  bool manifest = false;
  std::string carry;

  void add(std::string_view chunk) {
    for (unsigned char c : chunk) ++counts[c];
    total += chunk.size();
    // Counting comes before this return, so sections without a manifest search, or with the word
    // already found, still get their full entropy.
    if (!wantManifest || manifest) return;
    std::string window = carry;
    window.reserve(carry.size() + chunk.size());
    for (char c : chunk) window += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    manifest = window.find(kAdminManifest) != std::string::npos;
    // 19 bytes, one less than the word: enough for any split, such as "requireAdmin" then
    // "istrator". The window includes the old carry, so a word spread over several tiny chunks is
    // found too.
    size_t keep = std::min(window.size(), kAdminManifest.size() - 1);
    carry = window.substr(window.size() - keep);
  }
};

}  // namespace

double entropy(std::string_view bytes) {
  byteCounts counts{};
  for (unsigned char c : bytes) ++counts[c];
  return entropyOf(counts, bytes.size());
}

bool peContainsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

std::string peSectionName(const pe::Section& s) {
  std::string_view n = s.name;
  auto blank = [](char c) { return c == '\0' || c == ' '; };
  while (!n.empty() && blank(n.front())) n.remove_prefix(1);
  while (!n.empty() && blank(n.back())) n.remove_suffix(1);
  return text::ToLower(n);
}

bool peIsExplicitPacker(std::string_view name) { return peContainsAny(name, kPackerWords); }

// Bytes after the furthest section end: raw data at 1024 of length 512 ends at 1536, so a
// 2000-byte file has 464. A failed stat, no raw data or a file cut short gives 0.
int64_t peOverlaySize(int64_t statSize, const pe::File& f) {
  if (statSize < 0) return 0;
  int64_t rawEnd = 0;
  // Both fields are widened before the addition so that large header values cannot wrap; the
  // maximum is taken because sections need not be in file order.
  for (const auto& s : f.sections) rawEnd = std::max(rawEnd, int64_t(s.pointerToRawData) + int64_t(s.sizeOfRawData));
  if (rawEnd > 0 && statSize >= rawEnd) return statSize - rawEnd;
  return 0;
}

bool peHasNetworkAPIs(const peInfo& f) { return peContainsAny(importsText(f), kNetworkWords); }
bool peHasMemoryUnpackAPIs(const peInfo& f) { return peContainsAny(importsText(f), kMemoryUnpackWords); }

peResult analyzePEInput(const pe::Input& in, int64_t statSize) {
  auto parsed = pe::Parse(in);
  if (!parsed) return {};
  const pe::File& file = *parsed;
  peResult r;
  r.ok = true;
  peInfo& info = r.info;
  info.Sections = int(file.sections.size());
  const uint32_t entry = file.entryPoint;
  for (const auto& s : file.sections) {
    if ((s.characteristics & pe::kScnMemExecute) && (s.characteristics & pe::kScnMemWrite)) info.WritableExec = true;
    std::string name = peSectionName(s);
    info.SectionNames.push_back(name);
    if (peIsExplicitPacker(name)) info.ExplicitPacker = true;
    if (name == ".adata" || name == ".boom") info.SuspiciousSections.push_back(name);

    // A section with no bytes on disk has already given its name and flags above; it just has no
    // entropy to measure.
    if (s.sizeOfRawData == 0) continue;
    sectionScan scan;
    scan.wantManifest = name == ".rsrc";
    // A failed read discards the partial counts and moves on to the next section; ok stays true.
    if (!pe::ReadSection(in, file, s, [&](std::string_view chunk) { scan.add(chunk); })) continue;
    double e = entropyOf(scan.counts, scan.total);
    info.MaxEntropy = std::max(info.MaxEntropy, e);
    if (entry != 0) {
      // A virtual size beyond the raw data would match entry points the file holds no bytes for.
      uint32_t span = (s.virtualSize == 0 || s.virtualSize > s.sizeOfRawData) ? s.sizeOfRawData : s.virtualSize;
      // Half-open range: address 0x1000, raw size 0x200 and virtual size 0x5000 give a span of
      // 0x200, so 0x11ff matches and 0x1200 does not.
      if (s.virtualAddress <= entry && uint64_t(entry) < uint64_t(s.virtualAddress) + span) {
        if (s.characteristics & pe::kScnMemWrite) info.EntryInWritable = true;
        if (e >= kHighEntropy) info.EntryHighEntropy = true;
      }
    }
    if (scan.manifest) info.RequiresAdmin = true;
  }
  // When the imports cannot be read the list stays empty and the remaining features are still
  // filled in.
  if (auto imports = pe::Imports(in, file)) {
    for (const auto& imp : *imports) info.Imports.push_back(imp.function + ":" + imp.library);
  }
  info.NetworkAPIs = peHasNetworkAPIs(info);
  info.MemoryUnpackAPIs = peHasMemoryUnpackAPIs(info);
  info.Embedded = pe::Directory(file, pe::kDirSecurity).size != 0;
  info.OverlaySize = peOverlaySize(statSize, file);
  info.Packed = info.ExplicitPacker;
  return r;
}

peScore score(const peInfo& f) {
  peScore s;
  auto add = [&](std::string_view reason, int points) {
    s.reasons.push_back(fmt::format("{}(+{})", reason, points));
    s.points += points;
  };
  const std::string imports = importsText(f);
  const bool signedFile = f.Embedded;
  const size_t nImports = f.Imports.size();

  if (f.WritableExec) add("存在可写可执行节", 20);
  // The bands compare the unrounded entropy; only the reason shows it rounded.
  if (f.MaxEntropy >= 7.5) {
    add(fmt::format("最高节熵 {:.2f}（疑似加密/压缩壳）", f.MaxEntropy), 25);
  } else if (f.MaxEntropy >= 7.2) {
    add(fmt::format("最高节熵 {:.2f}", f.MaxEntropy), 18);
  } else if (f.MaxEntropy >= 6.9) {
    add(fmt::format("最高节熵 {:.2f}", f.MaxEntropy), 8);
  }
  if (f.ExplicitPacker) add("节名命中明确加壳特征", 25);
  if (!f.SuspiciousSections.empty()) add("可疑壳指示节 " + text::Join(f.SuspiciousSections, ","), 15);
  if (f.EntryInWritable) add("入口点位于可写节", 15);
  if (f.EntryHighEntropy) add("入口点位于高熵节", 15);
  if (hasTriad(imports)) add("导入表含进程注入三件套", 40);
  if (imports.find("urldownloadtofile") != std::string::npos) add("导入表含 URLDownloadToFile", 20);
  if (peContainsAny(imports, {"winexec", "shellcode"})) add("导入表含 WinExec", 10);
  if (!signedFile && f.MaxEntropy >= 7.2) add("无数字签名且高熵", 15);
  // Zero imports is left out, since an import table that could not be read looks the same.
  if (!signedFile && nImports >= 1 && nImports <= 7) add("无签名且导入表极少", 10);
  if (!signedFile && f.OverlaySize >= 100000) {
    add(fmt::format("无签名且存在 {:.0f} KB 附加数据", double(f.OverlaySize) / 1024), 10);
  }
  if (!signedFile && f.RequiresAdmin && f.MaxEntropy >= 7.5) add("无签名、要求管理员权限且高熵", 10);
  if (!signedFile && f.NetworkAPIs && f.MemoryUnpackAPIs) add("无签名且同时具备网络与内存展开能力", 15);
  // Only the total is capped; the reasons keep their own points and may add up to more than 100.
  s.points = std::min(s.points, 100);
  return s;
}

bool Strong(const peInfo& f) { return f.ExplicitPacker || f.Packed || hasTriad(importsText(f)); }

// Sorts a copy, so the result does not depend on import order and the record keeps its own.
std::string importSummary(const peInfo& f) {
  if (f.Imports.empty()) return "";
  std::vector<std::string> sorted = f.Imports;
  std::sort(sorted.begin(), sorted.end());
  if (sorted.size() > 6) sorted.resize(6);
  return text::Join(sorted, ", ");
}

}  // namespace veltrane::av::engine
