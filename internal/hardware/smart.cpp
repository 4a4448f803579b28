// The pure part of the health report: ATA texts, the SMART attribute table and the verdict.
#include <algorithm>

#include <fmt/format.h>

#include "base/num.h"
#include "base/text.h"
#include "internal/hardware/hardware.h"

namespace veltrane::hardware {

namespace {

// Together these give the least usable length: 2 + 30 * 12 = 362 bytes.
constexpr size_t kTableStart = 2;
constexpr size_t kEntries = 30;
constexpr size_t kEntrySize = 12;

}  // namespace

// Swaps the bytes of each word, so "BADC" becomes "ABCD"; a trailing odd byte is dropped. Removing
// NULs can expose more blanks at the ends, hence the second trim.
std::string ataString(std::string_view b) {
  std::string s;
  s.reserve(b.size());
  for (size_t i = 0; i + 1 < b.size(); i += 2) {
    s += b[i + 1];
    s += b[i];
  }
  std::string noNul;
  for (char c : text::TrimSpace(s)) {
    if (c != '\0') noNul += c;
  }
  return std::string(text::TrimSpace(noNul));
}

std::vector<smartAttr> parseAttrs(std::string_view data) {
  std::vector<smartAttr> out;
  if (data.size() < kTableStart + kEntries * kEntrySize) return out;
  auto u8 = [&](size_t i) { return static_cast<uint8_t>(data[i]); };
  for (size_t n = 0; n < kEntries; n++) {
    size_t o = kTableStart + n * kEntrySize;
    // Id 0 marks an unused slot; it is skipped rather than taken as the end, so later entries
    // still count.
    if (u8(o) == 0) continue;
    smartAttr a;
    a.id = u8(o);
    a.flags = static_cast<uint16_t>(u8(o + 1) | u8(o + 2) << 8);
    a.value = u8(o + 3);
    a.worst = u8(o + 4);
    for (size_t k = 0; k < 6; k++) a.raw[k] = u8(o + 5 + k);
    out.push_back(a);
  }
  return out;
}

// The order of ids sets the priority, not the order of the table. The pointer refers into attrs
// and is valid only while that vector is unchanged.
const smartAttr* findAttr(const std::vector<smartAttr>& attrs, std::initializer_list<uint8_t> ids) {
  for (uint8_t id : ids) {
    for (const auto& a : attrs) {
      if (a.id == id) return &a;
    }
  }
  return nullptr;
}

// The raw bytes are stored lowest first, so the loop runs from the top: D2 04 00 00 00 00 gives
// 0x04D2, or 1234.
uint64_t rawUint(const smartAttr& a) {
  uint64_t v = 0;
  for (int k = 5; k >= 0; k--) v = v << 8 | a.raw[k];
  return v;
}

uint16_t rawUint16(const smartAttr& a) { return static_cast<uint16_t>(a.raw[0] | a.raw[1] << 8); }

void fromSmartData(DiskHealth& d, std::string_view data) {
  auto attrs = parseAttrs(data);
  if (attrs.empty()) {
    d.reason = std::string(emptyTableReason);
    return;
  }
  d.ok = true;
  // The first id present decides even if its reading is rejected: 194 with raw 0 leaves tempC at
  // -1 although 190 may hold 35.
  if (auto a = findAttr(attrs, {194, 190, 231})) {
    uint16_t t = rawUint16(*a);
    if (t >= 1 && t <= 199) d.tempC = t;
  }
  // Only the low 32 bits count, so 0x0102'0000'0005 reads as 5 hours.
  if (auto a = findAttr(attrs, {9})) d.powerOnHours = static_cast<int64_t>(rawUint(*a) & 0xffffffff);
  if (auto a = findAttr(attrs, {12})) d.powerCycles = static_cast<int64_t>(rawUint(*a) & 0xffffffff);
  if (auto a = findAttr(attrs, {231, 233, 177, 202, 230})) {
    uint16_t r = rawUint16(*a);
    // Raw is taken as a percentage only within 1 to 100; otherwise the normalized value is used,
    // so raw 300 with value 95 gives 95.
    d.lifeLeft = r >= 1 && r <= 100 ? r : a->value;
  }
  if (auto a = findAttr(attrs, {177, 241, 242})) {
    uint64_t w = rawUint(*a);
    // A count of 0x100000 or more is not taken as wear, and wear keeps its -1.
    if (w < 0x100000) d.wear = static_cast<int64_t>(w);
  }
  if (auto a = findAttr(attrs, {5})) d.reallocated = static_cast<int64_t>(rawUint(*a));
  if (auto a = findAttr(attrs, {197, 198})) d.pending = static_cast<int64_t>(rawUint(*a));
  // Must come last, since the verdict is drawn from the fields set above.
  judge(d);
}

// level only rises: 0 is good, 1 notice, 2 warning.
void judge(DiskHealth& d) {
  int level = 0;
  std::vector<std::string> notes;
  if (d.pending > 0) {
    notes.push_back(fmt::format("有 {} 个待重映射扇区，疑似坏道，建议尽快备份", d.pending));
    level = 2;
  }
  if (d.reallocated > 0) {
    notes.push_back(fmt::format("已用备用区替换 {} 个扇区，盘开始老化，重要数据多留一份", d.reallocated));
    level = std::max(level, 1);
  }
  // Unsigned, so that -1 (no value) never counts as low.
  auto life = static_cast<uint64_t>(static_cast<int64_t>(d.lifeLeft));
  // 9 warns, 29 gives a notice and 30 gives neither; -1 wraps to the largest 64-bit value and
  // passes both tests.
  if (life < 10) {
    notes.push_back(fmt::format("剩余寿命只剩 {}%，该准备换盘了", d.lifeLeft));
    level = 2;
  } else if (life < 30) {
    notes.push_back(fmt::format("剩余寿命 {}%，还可以用，但别存唯一一份数据", d.lifeLeft));
    level = std::max(level, 1);
  }
  if (d.tempC >= 60) {
    notes.push_back(fmt::format("温度 {}℃，偏高，检查一下机箱风道", d.tempC));
    level = std::max(level, 1);
  }
  if (level == 2) d.verdict = "警告";
  else if (level == 1) d.verdict = "注意";
  else {
    d.verdict = "良好";
    // Nothing is lost here, as each note above also raises the level.
    notes = {"读写指标都正常"};
  }
  d.notes = std::move(notes);
}

std::string osName(std::string_view product, std::string_view display, std::string_view build) {
  std::string name(product);
  // A build that does not parse as a number leaves the product name alone.
  if (auto b = num::Atoi(build); b && *b >= 22000) {
    if (size_t at = name.find("Windows 10"); at != std::string::npos) name.replace(at, 10, "Windows 11");
  }
  std::vector<std::string> parts;
  if (!name.empty()) parts.push_back(name);
  if (!display.empty()) parts.emplace_back(display);
  if (!build.empty()) parts.push_back("Build " + std::string(build));
  return parts.empty() ? "windows" : text::Join(parts, " · ");
}

}  // namespace veltrane::hardware
