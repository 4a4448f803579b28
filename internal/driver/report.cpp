// The reading of the listing script's JSON and the HTML page of a report.
#include "internal/driver/driver.h"

#include <algorithm>
#include <map>

#include "base/json_record.h"
#include "base/text.h"

namespace veltrane::driver {

// class, signed and unsigned are C++ keywords, so those members carry an underscore and name their
// JSON key separately.
VELTRANE_JSON(Device, name, (class_, "class"), status, version, date, provider, (signed_, "signed"), inf, old)
VELTRANE_JSON(Report, count, items, (unsigned_, "unsigned"), old, checked, note)
VELTRANE_JSON(ExportFile, path, count, kb, ok, note)

namespace {

// The outer object of the script's output; the totals and the note are worked out afterwards.
struct Listing {
  std::vector<Device> items;
};
VELTRANE_JSON(Listing, items)

constexpr std::pair<std::string_view, std::string_view> kClassNames[] = {
    {"DISPLAY", "显卡"},        {"NET", "网卡"},          {"MEDIA", "声卡"},
    {"SYSTEM", "系统设备"},     {"HIDCLASS", "输入设备"}, {"USB", "USB 设备"},
    {"SCSIADAPTER", "存储控制器"}, {"BLUETOOTH", "蓝牙"},    {"PRINTER", "打印机"},
    {"MODEM", "调制解调器"},    {"SMARTCARDREADER", "智能卡"}, {"BATTERY", "电池"},
    {"KEYBOARD", "键盘"},       {"MOUSE", "鼠标"},        {"MONITOR", "显示器"},
    {"VOLUME", "磁盘卷"},       {"SECURITYDEVICES", "安全设备"}, {"CAMERA", "摄像头"},
    {"IMAGE", "图像设备"},      {"FIRMWARE", "固件"},
};

// Go's html.EscapeString.
std::string escape(std::string_view s) {
  // Going byte by byte is fine for UTF-8: the five characters replaced are ASCII, and bytes of a
  // multi-byte character never equal them.
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

// With blankToo a value of spaces alone also becomes a dash; without it such a value is printed as
// it is.
std::string orDash(std::string_view s, bool blankToo) {
  if (s.empty() || (blankToo && text::TrimSpace(s).empty())) return "—";
  return escape(s);
}

// Text that is not a date gives nullopt, and the caller then keeps the text but cannot judge its
// age.
std::optional<Time> dateOf(std::string_view s) {
  auto t = ParseInLocal(kDateOnly, s);
  if (!t) return std::nullopt;
  return *t;
}

// Status, provider and signature are not compared, so of rows differing just in those the first
// one stays.
bool sameRow(const Device& a, const Device& b) {
  return a.name == b.name && a.class_ == b.class_ && a.version == b.version && a.date == b.date && a.inf == b.inf;
}

constexpr std::string_view kStyle =
    "body{font:14px -apple-system,\"Segoe UI\",\"Microsoft YaHei\",\"PingFang SC\",sans-serif;background:#f5f6f8;"
    "color:#222;margin:0;padding:28px}"
    ".meta{color:#888;font-size:12px;font-weight:normal}"
    ".sum span{display:inline-block;background:#fff;border:1px solid #e3e6ea;border-radius:14px;padding:4px 12px;"
    "margin:0 8px 8px 0}"
    "h2{color:#1f6fd1;font-size:16px;margin:22px 0 8px}"
    "table{width:100%;border-collapse:collapse;background:#fff;border:1px solid #e3e6ea}"
    "th,td{border:1px solid #eceef1;padding:6px 8px;text-align:left;vertical-align:top}"
    "th{background:#fafbfc;font-weight:600}"
    "td.v{font-family:Consolas,Menlo,monospace;white-space:nowrap}"
    ".tag{display:inline-block;font-size:11px;border-radius:8px;padding:0 6px;margin-left:6px}"
    ".tag.old{background:#fff4e0;color:#b26a00}"
    ".tag.unsig{background:#fde8e8;color:#c62828}"
    ".foot{color:#999;font-size:12px;margin-top:24px}";

}  // namespace

// The match is exact, so callers must upper-case the key first.
std::string_view className(std::string_view upperClass) {
  for (const auto& [k, v] : kClassNames) {
    if (k == upperClass) return v;
  }
  return {};
}

Result<Report> parseList(std::string_view out, const std::optional<Error>& runErr, Time now) {
  std::string_view t = text::TrimSpace(out);
  // Cuts from the first { to the last }, which drops text printed around the object:
  // "WARNING\r\n{...}" is read from its brace on. A missing brace, or a } with no { before it,
  // counts as no output.
  size_t b = t.find('{');
  size_t e = t.rfind('}');
  if (b == std::string_view::npos || e == std::string_view::npos || b >= e) {
    // The run's own error says more than the general text, so it goes first. When an object was
    // found, runErr is ignored.
    return Fail(runErr ? *runErr : Error("驱动清单读取失败"));
  }
  Listing l;
  if (auto d = json::Decode(t.substr(b, e - b + 1), l); !d) return Fail("驱动清单解析失败: " + d.error().text());

  Report r;
  // The cutoff is midnight at the start of the day, so the hour of the check does not matter.
  // Checked on 2026-12-01 at 09:30, a driver of 2023-11-30 is old and one of 2023-12-01 is not.
  auto today = now.Local().Fields();
  // Go's AddDate: 29 February three years back is 1 March.
  Time cutoff = Time::Date(static_cast<int>(today.year) - 3, today.month, today.day, 0, 0, 0, 0, Time::Zone::kLocal);
  for (auto& d : l.items) {
    auto when = dateOf(d.date);
    // Must come before the duplicate check: rows dated 1970 and 1980 but otherwise alike become
    // equal here and merge into one.
    if (when && when->Fields().year < 1990) {
      d.date.clear();
      when.reset();
    }
    // Compares with each row kept so far, so the time grows with the square of the list's length.
    if (std::any_of(r.items.begin(), r.items.end(), [&](const Device& o) { return sameRow(o, d); })) continue;
    // Set for every kept row, overwriting any old value that came in with the JSON. The provider
    // is compared in lower case, so "Microsoft Corporation" is exempt at any age.
    d.old = when && !d.date.empty() && text::ToLower(d.provider).find("microsoft") == std::string::npos &&
            when->Before(cutoff);
    r.items.push_back(std::move(d));
  }
  r.checked = Format(now.Local(), kDateTime);
  // Counted over the kept rows, so duplicates do not raise the totals.
  for (const auto& d : r.items) {
    if (!d.signed_) r.unsigned_++;
    if (d.old) r.old++;
  }
  r.count = static_cast<int>(r.items.size());
  r.note = r.unsigned_ > 0 ? fmt::format("有 {} 个设备驱动没有数字签名，注意来源", r.unsigned_)
                           : "驱动都有数字签名；第三方驱动日期超过三年会标「旧」，微软自带的不算";
  return r;
}

std::string reportHtml(const Report& r, std::string_view computerName) {
  // Groups in the order their class is first met; items keep their order.
  std::vector<std::string> order;
  // The map sorts by key, which is why order records the sequence separately. The pointers refer
  // to rows inside r and hold as long as r.items is not changed.
  std::map<std::string, std::vector<const Device*>> groups;
  for (const auto& d : r.items) {
    std::string key = text::ToUpper(d.class_);
    // Upper-casing puts "display" and "Display" into one group and gives className the form it
    // expects.
    auto [it, fresh] = groups.try_emplace(key);
    if (fresh) order.push_back(key);
    it->second.push_back(&d);
  }
  std::string h;
  h += "<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>Qarvel电脑管家 · 驱动清单</title><style>";
  h += kStyle;
  h += "</style></head><body>";
  h += "<h1>驱动清单</h1>";
  h += fmt::format("<div class=\"meta\">导出时间 {} · 机器 {} · 由Qarvel电脑管家生成</div>", escape(r.checked),
                   escape(computerName));
  h += fmt::format("<div class=\"sum\"><span>设备 {} 项</span><span>旧驱动 {}</span><span>未签名 {}</span><span>{}</span></div>",
                   r.count, r.old, r.unsigned_, escape(r.note));
  for (const auto& key : order) {
    const auto& items = groups[key];
    std::string_view title = className(key);
    // A class without a display name is headed by its upper-case key.
    h += fmt::format("<h2>{} <span class=\"meta\">{}</span></h2>", escape(title.empty() ? key : title), items.size());
    h += "<table><tr><th style=\"width:36%\">设备</th><th>驱动版本</th><th>日期</th><th>厂商</th><th>INF</th></tr>";
    for (const Device* d : items) {
      // Escaped before the tags are added, as escaping afterwards would turn their markup into
      // visible text.
      std::string name = escape(d->name);
      if (d->old) name += "<span class=\"tag old\">旧</span>";
      if (!d->signed_) name += "<span class=\"tag unsig\">未签名</span>";
      // The cells go in as they are, so each must be escaped already: name above, the others by
      // orDash.
      h += fmt::format("<tr><td>{}</td><td class=\"v\">{}</td><td class=\"v\">{}</td><td>{}</td><td class=\"v\">{}</td></tr>",
                       name, orDash(d->version, true), orDash(d->date, false), orDash(d->provider, true),
                       orDash(d->inf, false));
    }
    h += "</table>";
  }
  h += "<p class=\"foot\">重装系统后照这份清单的型号去厂商官网下驱动；微软系统自带驱动不用管。</p></body></html>";
  return h;
}

}  // namespace veltrane::driver
