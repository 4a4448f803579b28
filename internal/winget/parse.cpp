// What winget prints, read: its tables, its labelled "show" lines, its running text, and the
// proxy texts of the environment and the registry. Pure text work, no machine access.
#include <algorithm>
#include <mutex>

#include <re2/re2.h>

#include "base/json.h"
#include "base/json_record.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/url.h"
#include "internal/winget/winget.h"

namespace veltrane::winget {

VELTRANE_JSON(Package, id, name, version, source, installed, installedVer)
VELTRANE_JSON(Upgrade, id, name, current, available, source)
VELTRANE_JSON(homeRec, home, pub, repo)
VELTRANE_JSON(Task, id, pkgId, name, op, stage, message, pct, bytesDone, bytesTotal, done, error, version)
VELTRANE_JSON(NetCfg, proxy)

namespace {

// The three code host names, kept trimmed and in lower case by SetCodeHosts. They change together
// under mu, so read them through hostNames() rather than one at a time.
struct Hosts {
  Mutex mu;
  std::string github GUARDED_BY(mu), gitee GUARDED_BY(mu), gitlab GUARDED_BY(mu);
};
// A function-local static is built on first use, and C++11 makes that construction thread-safe.
Hosts& hosts() {
  static Hosts h;
  return h;
}

struct HostNames {
  std::string github, gitee, gitlab;
};
// Copies all three names under one lock, so a caller works with a matching set and holds no lock
// while it parses.
HostNames hostNames() {
  MutexLock lk(hosts().mu);
  return {hosts().github, hosts().gitee, hosts().gitlab};
}

// An empty setting names no site, so it never matches.
bool beginsWith(std::string_view lowerHost, std::string_view name) {
  return !name.empty() && lowerHost.starts_with(name);
}

// ASCII tests by range, independent of the locale: bytes of a multi-byte UTF-8 character are
// neither digits nor letters.
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A version cell: a digit first, or winget's "< 1.2" / "> 1.2" for a version below or above the
// ranges it knows.
bool versionLike(std::string_view v) {
  if (v.empty()) return false;
  if (isDigit(v[0])) return true;
  // The cell has to come in trimmed, as upgradeFrom passes it: then something non-blank follows
  // the "< ", and index 0 of the trimmed rest exists.
  if ((v[0] == '<' || v[0] == '>') && v.size() > 2 && v[1] == ' ') return isDigit(text::TrimLeftSpace(v.substr(1))[0]);
  return false;
}

// The mark left where a cell was cut to its column. The table parsers test for it so as not to
// take a shortened id or version for a real one.
constexpr std::string_view kEllipsis = "…";

// Three dashes at least, so that a lone "-" from the spinner does not pass for the rule under a
// table header.
bool isSeparator(std::string_view cleaned) {
  if (cleaned.size() < 3) return false;
  for (char c : cleaned)
    if (c != '-') return false;
  return true;
}

// Splits at LF alone. The CR of a CRLF stays on the line, and lastFrame takes it off.
std::vector<std::string> splitLines(std::string_view out) { return text::Split(out, "\n"); }

// Text outside a table splits at runs of two or more white-space characters.
std::vector<std::string> splitMultiSpace(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  size_t i = 0;
  while (i < s.size()) {
    size_t n;
    char32_t r = text::DecodeRune(s, i, n);
    if (n && text::IsSpace(r)) {
      size_t j = i + n, runs = 1;
      while (j < s.size()) {
        size_t m;
        char32_t r2 = text::DecodeRune(s, j, m);
        if (!m || !text::IsSpace(r2)) break;
        j += m;
        runs++;
      }
      // A single blank belongs to the cell, so "Visual Studio Code" stays whole, while "Git
      // Git.Git  2.43.0  2.44.0" gives four cells.
      if (runs >= 2) {
        out.push_back(std::move(cur));
        cur.clear();
      } else {
        cur.append(s.substr(i, j - i));
      }
      i = j;
      continue;
    }
    // A length of 0 from DecodeRune is treated as one undecodable byte: it is copied as it is, and
    // the loop still moves on.
    cur.append(s.substr(i, n ? n : 1));
    i += n ? n : 1;
  }
  out.push_back(std::move(cur));
  return out;
}

// Turns cells in the order name, id, current, available, source into an Upgrade. Both the table
// path and the loose path of parseUpgrades end here, so this is where headers and summary lines
// are turned away.
std::optional<Upgrade> upgradeFrom(const std::vector<std::string>& c) {
  if (c.size() < 4) return std::nullopt;
  std::string id(text::TrimSpace(c[1])), cur(text::TrimSpace(c[2])), avail(text::TrimSpace(c[3]));
  // A header such as "Name  Id  Version  Available" fails because "Id" has no dot. A current
  // version of "Unknown" fails versionLike.
  if (!looksID(id) || !versionLike(cur)) return std::nullopt;
  Upgrade u;
  u.name = std::string(text::TrimSpace(c[0]));
  u.id = id;
  u.current = cur;
  u.available = avail;
  std::string src = c.size() >= 5 ? std::string(text::TrimSpace(c[4])) : "";
  u.source = src.empty() ? "winget" : src;
  return u;
}

}  // namespace

// Lower case matters because the parsers compare these names with lower-cased hosts. An empty name
// switches its site off.
void SetCodeHosts(std::string github, std::string gitee, std::string gitlab) {
  MutexLock lk(hosts().mu);
  hosts().github = text::ToLower(text::TrimSpace(github));
  hosts().gitee = text::ToLower(text::TrimSpace(gitee));
  hosts().gitlab = text::ToLower(text::TrimSpace(gitlab));
}

std::string_view lastFrame(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  size_t cr = line.rfind('\r');
  return cr == std::string_view::npos ? line : line.substr(cr + 1);
}

// Takes terminal sequences and control bytes out, then trims. Bytes from 0x80 up pass through, so
// UTF-8 text survives. Run lastFrame first: this drops every CR, and the frames would then run
// together.
std::string clean(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (size_t i = 0; i < line.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    if (c == 0x1B && i + 1 < line.size() && line[i + 1] == '[') {
      // CSI: digits, ";" and "?", then one letter; anything else leaves the bytes to the control rule.
      size_t j = i + 2;
      while (j < line.size() && (isDigit(line[j]) || line[j] == ';' || line[j] == '?')) ++j;
      // The loop's own ++i steps past the final letter. If the sequence is malformed, ESC falls to
      // the control rule below and the "[" stays as text.
      if (j < line.size() && ((line[j] >= 'a' && line[j] <= 'z') || (line[j] >= 'A' && line[j] <= 'Z'))) {
        i = j;
        continue;
      }
    }
    if (c == 0x1B && i + 1 < line.size() && line[i + 1] == ']') {
      // OSC (titles, hyperlinks): up to BEL or ESC \, or to the end of the line.
      size_t j = i + 2;
      while (j < line.size() && line[j] != '\a' && !(line[j] == 0x1B && j + 1 < line.size() && line[j + 1] == '\\')) ++j;
      // Stops on the last byte of the terminator, BEL or the backslash after ESC, for the loop's
      // ++i to pass. Text between two hyperlink sequences is kept.
      i = j < line.size() && line[j] == 0x1B ? j + 1 : j;
      continue;
    }
    if (c < 0x20 && c != '\t') continue;  // CR, backspace and the other C0 controls
    out += static_cast<char>(c);
  }
  return std::string(text::TrimSpace(out));
}

// The shape of an id: three bytes or more, a dot, and ASCII letters, digits and "+-._". Versions
// such as "8.0" fit it too, so parseRow also looks at the following word.
bool looksID(std::string_view f) {
  if (f.size() < 3 || f.find('.') == std::string_view::npos) return false;
  for (char c : f)
    if (!isAlnum(c) && c != '+' && c != '-' && c != '.' && c != '_') return false;
  return true;
}

// Stricter than looksID: at most 128 bytes, and a letter or digit first, which rules out
// "--source.x", a word that reads like an option.
bool validPkgID(std::string_view id) { return looksID(id) && id.size() <= 128 && isAlnum(id[0]); }

std::optional<Package> parseRow(std::string_view line) {
  auto f = text::Fields(line);
  size_t n = f.size();
  // Starting at 1 leaves at least one word for the name, and the bound leaves one for the version.
  // "Git.Git 2.43.0 winget" is therefore no row.
  for (size_t i = 1; i + 1 < n; ++i) {
    if (!looksID(f[i])) continue;
    std::string ver;
    if (!f[i + 1].empty() && isDigit(f[i + 1][0])) {
      ver = f[i + 1];
    } else if ((f[i + 1] == "<" || f[i + 1] == ">") && i + 2 < n && isDigit(f[i + 2][0])) {
      ver = f[i + 1] + " " + f[i + 2];
    } else {
      continue;
    }
    Package p;
    p.id = f[i];
    // Words are joined again with single blanks, so wider gaps inside a name are not kept.
    std::vector<std::string> name(f.begin(), f.begin() + long(i));
    p.name = text::Join(name, " ");
    p.version = ver;
    p.source = "winget";
    return p;
  }
  return std::nullopt;
}

// Reads result rows in order and keeps the first one for an id. A limit of 0 or less means no
// limit. Rows holding an ellipsis are dropped whole, since parseRow cannot tell which column was
// cut.
std::vector<Package> parseSearch(std::string_view out, int limit) {
  std::vector<Package> list;
  std::vector<std::string> seen;
  for (auto& raw : splitLines(out)) {
    std::string l = clean(lastFrame(raw));
    if (l.empty() || l.find(kEllipsis) != std::string::npos || l.starts_with("---")) continue;
    auto p = parseRow(l);
    if (!p) continue;
    bool dup = false;
    for (auto& s : seen) dup = dup || s == p->id;
    if (dup) continue;
    seen.push_back(p->id);
    list.push_back(std::move(*p));
    // Counted after duplicates are gone, so the limit is on distinct packages.
    if (limit > 0 && int(list.size()) >= limit) break;
  }
  return list;
}

// Maps lower-cased ids to versions, so a lookup has to lower-case its key as well. When an id is
// listed twice, the later row wins: 2.43.0 then 2.44.0 leaves 2.44.0.
InstalledMap parseList(std::string_view out) {
  InstalledMap m;
  for (auto& raw : splitLines(out)) {
    std::string l = clean(lastFrame(raw));
    if (l.empty() || l.starts_with("-") || l.find(kEllipsis) != std::string::npos) continue;
    if (auto p = parseRow(l)) m[text::ToLower(p->id)] = p->version;
  }
  return m;
}

// Gives the display column where each header word begins, counting terminal cells rather than
// bytes. With ideographs two cells wide, "名称 ID" gives 0 and 5. A header title of two words would
// count as two columns.
std::vector<size_t> headerStarts(std::string_view header) {
  std::vector<size_t> starts;
  size_t col = 0;
  bool prevSpace = true;
  for (size_t i = 0; i < header.size();) {
    size_t n;
    char32_t r = text::DecodeRune(header, i, n);
    bool sp = n && text::IsSpace(r);
    if (!sp && prevSpace) starts.push_back(col);
    prevSpace = sp;
    col += n ? size_t(text::RuneWidth(r)) : 1;
    i += n ? n : 1;
  }
  return starts;
}

// Cuts a row at the columns headerStarts found, so blanks inside a name or an empty cell do not
// shift the later cells. With no starts, the whole row is one cell.
std::vector<std::string> cutRow(std::string_view row, const std::vector<size_t>& starts) {
  std::vector<std::string> cells(starts.empty() ? 1 : starts.size());
  size_t col = 0, k = 0;
  for (size_t i = 0; i < row.size();) {
    size_t n;
    char32_t r = text::DecodeRune(row, i, n);
    size_t len = n ? n : 1;
    while (k + 1 < starts.size() && col >= starts[k + 1]) ++k;
    // A character goes by the column where it begins, so a wide one is not split between two
    // cells.
    cells[k].append(row.substr(i, len));
    col += n ? size_t(text::RuneWidth(r)) : 1;
    i += len;
  }
  for (auto& c : cells) c = std::string(text::TrimSpace(c));
  return cells;
}

// Works in two modes. Until a header and its rule have been seen, lines split at runs of blanks;
// after that, they are cut by column. Each further rule takes the line before it as the new
// header, so several tables in one output can have different widths.
std::vector<Upgrade> parseUpgrades(std::string_view out) {
  std::vector<Upgrade> list;
  auto lines = splitLines(out);
  std::vector<size_t> starts;  // empty until a header and its dashes are seen
  std::string prev;            // the last non-empty line, a header candidate
  for (auto& raw : lines) {
    std::string l = clean(lastFrame(raw));
    if (l.empty()) continue;
    if (isSeparator(l)) {
      // prev is cleared so that a second rule straight after this one cannot reuse the header; it
      // would put the loop back in the loose mode.
      starts = headerStarts(prev);
      prev.clear();
      continue;
    }
    prev = l;
    if (l.starts_with("-")) continue;
    if (starts.empty()) {
      // Without columns there is no telling which cell was cut, so the line is skipped.
      if (l.find(kEllipsis) != std::string::npos) continue;
      if (auto u = upgradeFrom(splitMultiSpace(l))) list.push_back(std::move(*u));
      continue;
    }
    auto cells = cutRow(l, starts);
    // A cut name still names the row; a cut id or version would be a wrong one.
    bool cut = false;
    // Cells 1 to 3 are id, current and available, the ones that must be exact.
    for (size_t k = 1; k < cells.size() && k < 4; ++k) cut = cut || cells[k].find(kEllipsis) != std::string::npos;
    if (cut) continue;
    if (auto u = upgradeFrom(cells)) list.push_back(std::move(*u));
  }
  return list;
}

// The key has to open the line, with an ASCII or full-width colon right after it. "主页 ：x" gives
// nothing because of the blank.
std::optional<std::string> afterColon(std::string_view line, std::string_view key) {
  if (!line.starts_with(key)) return std::nullopt;
  auto rest = line.substr(key.size());
  for (std::string_view sep : {std::string_view(":"), std::string_view("：")}) {
    if (rest.starts_with(sep)) return std::string(text::TrimSpace(rest.substr(sep.size())));
  }
  return std::nullopt;
}

// Collects the home page, the publisher page and a code host link. For the two labelled values the
// first line wins; for the link a later line replaces an earlier one.
homeRec parseShow(std::string_view out) {
  homeRec rec;
  bool haveHome = false, havePub = false;
  auto h = hostNames();
  for (auto& raw : splitLines(out)) {
    std::string l = clean(lastFrame(raw));
    if (l.empty()) continue;
    for (std::string_view key : {std::string_view("主页"), std::string_view("Homepage")}) {
      // The flag, not the text, marks the label as seen, so a first label with an empty value
      // still counts.
      if (auto v = afterColon(l, key); v && !haveHome) rec.home = *v, haveHome = true;
    }
    for (std::string_view key : {std::string_view("发布服务器 URL"), std::string_view("Publisher Url")}) {
      if (auto v = afterColon(l, key); v && !havePub) rec.pub = *v, havePub = true;
    }
    std::string low = text::ToLower(l);
    // A cheap test before any word is parsed as a URL. The host check below still decides, since
    // the name may also stand elsewhere in the line.
    bool repoLine = (!h.github.empty() && low.find(h.github + "/") != std::string::npos) ||
                    (!h.gitee.empty() && low.find(h.gitee + "/") != std::string::npos);
    if (!repoLine) continue;
    for (auto& f : text::Fields(l)) {
      auto u = url::Parse(f);
      if (!u || u->host.empty()) continue;
      std::string host = text::ToLower(u->host);
      if (beginsWith(host, h.github) || beginsWith(host, h.gitee)) {
        // Kept as printed, not lower-cased, because paths can depend on case.
        rec.repo = f;
        break;
      }
    }
  }
  return rec;
}

std::string OwnerAvatar(std::string_view raw) {
  auto u = url::Parse(text::TrimSpace(raw));
  if (!u || u->host.empty()) return "";
  std::string_view path = u->path;
  while (path.starts_with("/")) path.remove_prefix(1);
  while (path.ends_with("/")) path.remove_suffix(1);
  std::string owner(path.substr(0, path.find('/')));
  if (owner.empty()) return "";
  auto h = hostNames();
  std::string host = text::ToLower(u->host);
  if (beginsWith(host, h.github)) return "https://" + h.github + "/" + owner + ".png?size=200";
  if (beginsWith(host, h.gitee)) return "https://" + h.gitee + "/" + owner + ".png?size=200";
  return "";
}

// Chooses where an icon may come from: the home page first, then the publisher page, then the
// repository's owner. At most one of page and direct is set; repo is passed on in any case.
IconSrc srcFrom(const homeRec& rec) {
  IconSrc s;
  s.repo = rec.repo;
  auto h = hostNames();
  for (const std::string* v : {&rec.home, &rec.pub}) {
    auto u = url::Parse(text::TrimSpace(*v));
    if (!u || u->host.empty()) continue;
    std::string host = text::ToLower(u->host);
    bool codeHost = beginsWith(host, h.github) || (!h.github.empty() && beginsWith(host, "www." + h.github)) ||
                    beginsWith(host, h.gitlab) || beginsWith(host, h.gitee);
    if (!codeHost) {
      s.page = std::string(text::TrimSpace(*v));
      return s;
    }
    if (auto a = OwnerAvatar(*v); !a.empty()) {
      s.direct = a;
      return s;
    }
  }
  if (auto a = OwnerAvatar(rec.repo); !a.empty()) s.direct = a;
  return s;
}

// Takes the digest from a line that names SHA256 in any case, and returns it in lower case. The
// last such line wins; no match gives an empty string.
std::string parseSha256(std::string_view out) {
  // The word boundaries refuse 64 hex digits that are part of a longer word.
  static const RE2 re(R"((\b[0-9a-fA-F]{64}\b))");
  std::string sha;
  for (auto& raw : splitLines(out)) {
    std::string l = clean(lastFrame(raw));
    if (l.find("SHA256") == std::string::npos && text::ToLower(l).find("sha256") == std::string::npos) continue;
    std::string m;
    if (RE2::PartialMatch(l, re, &m)) sha = text::ToLower(m);
  }
  return sha;
}

// The text is lower-cased before the search, so a new marker has to be written in lower case or it
// will not match.
bool isNetErr(std::string_view m) {
  static constexpr std::string_view kMarkers[] = {
      "0x80072ee2", "0x80072efd", "0x80072f78", "0x80072f8f", "internetopenurl", "internetconnect",
      "timeout",    "timed out",  "超时",       "网络",       "无法连接",         "download failed",
  };
  std::string low = text::ToLower(m);
  for (auto k : kMarkers)
    if (low.find(k) != std::string::npos) return true;
  return false;
}

std::string withScheme(std::string_view s) {
  auto t = text::TrimSpace(s);
  if (t.empty()) return "";
  if (t.find("://") == std::string_view::npos) return "http://" + std::string(t);
  return std::string(t);
}

std::string pickProxy(std::string_view srv) {
  auto t = text::TrimSpace(srv);
  if (t.empty()) return "";
  if (t.find('=') == std::string_view::npos) return withScheme(t);
  std::string http;
  for (auto& e : text::Split(t, ";")) {
    auto entry = text::TrimSpace(e);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    auto scheme = entry.substr(0, eq);
    auto addr = entry.substr(eq + 1);
    if (text::EqualFold(scheme, "https")) return withScheme(addr);
    if (http.empty() && text::EqualFold(scheme, "http")) http = withScheme(addr);
  }
  return http;
}

// Accepts http or https, an optional user part, a host and an optional port, with at most one
// closing slash. Spaces and control characters are refused in the whole text before it is taken
// apart.
bool proxyValid(std::string_view p) {
  for (char c : p)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
  if (!text::ValidUTF8(p)) return false;
  size_t sep = p.find("://");
  if (sep == std::string_view::npos) return false;
  std::string scheme = text::ToLower(p.substr(0, sep));
  if (scheme != "http" && scheme != "https") return false;
  auto auth = p.substr(sep + 3);
  if (auth.ends_with("/")) auth.remove_suffix(1);
  if (auth.find_first_of("/?#") != std::string_view::npos) return false;
  // The last "@" ends the user part, so a password may contain one itself.
  size_t at = auth.rfind('@');
  auto hostPort = at == std::string_view::npos ? auth : auth.substr(at + 1);
  std::string_view host = hostPort, port;
  if (hostPort.starts_with("[")) {
    size_t close = hostPort.find(']');
    // Below 2 there is nothing between the brackets. The characters inside are checked, not the
    // form of the address.
    if (close == std::string_view::npos || close < 2) return false;
    for (char c : hostPort.substr(1, close - 1))
      if (!(text::HexDigit(c) >= 0 || c == ':' || c == '.')) return false;
    host = hostPort.substr(0, close + 1);
    auto rest = hostPort.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
  } else {
    size_t colon = hostPort.find(':');
    // At the first colon: a second one lands in the port and fails the digit test.
    if (colon != std::string_view::npos) {
      host = hostPort.substr(0, colon);
      port = hostPort.substr(colon + 1);
      if (port.empty()) return false;
    }
    if (host.empty()) return false;
    for (char c : host)
      if (!isAlnum(c) && c != '.' && c != '-' && c != '_') return false;
  }
  if (!port.empty()) {
    // Five digits at most keep v within int; the range check then refuses 0 and 65536.
    if (port.size() > 5) return false;
    int v = 0;
    for (char c : port) {
      if (!isDigit(c)) return false;
      v = v * 10 + (c - '0');
    }
    if (v < 1 || v > 65535) return false;
  }
  return true;
}

std::string maskProxy(std::string_view p) {
  size_t sep = p.find("://");
  if (sep == std::string_view::npos) return std::string(p);
  auto auth = p.substr(sep + 3);
  size_t end = auth.find('/');
  // The search ends at the first slash, so an "@" in a path is not taken for the end of a user
  // part.
  size_t at = auth.substr(0, end).rfind('@');
  if (at == std::string_view::npos) return std::string(p);
  return std::string(p.substr(0, sep + 3)) + "***" + std::string(auth.substr(at));
}

// True for the JSON boolean true alone. The string "true", a missing key or output that is not
// JSON counts as off.
bool settingsExportOn(std::string_view out) {
  auto v = json::Parse(out);
  if (!v || !v->is_object()) return false;
  auto a = v->find("adminSettings");
  if (a == v->end() || !a->is_object()) return false;
  auto p = a->find("ProxyCommandLineOptions");
  return p != a->end() && p->is_boolean() && p->get<bool>();
}

namespace {

// Each step multiplies by 1024 until the unit's first letter matches, so "MB" and "MiB" mean the
// same. 94.2 MB is 98775859.2, which rounds to 98775859. The unit must not be empty; sizeRe
// ensures that.
int64_t sizeBytes(double v, std::string_view unit) {
  double scale = 1;
  for (char c : std::string_view("kmgt")) {
    scale *= 1024;
    if ((unit[0] | 0x20) == c) return static_cast<int64_t>(v * scale + 0.5);
  }
  return static_cast<int64_t>(v + 0.5);  // bytes
}

// winget draws its download bar as glyphs followed by "<done> <unit> / <total> <unit>", with no
// percent sign: the sizes are the progress, and the text the user reads.
bool sizeBar(const std::string& l, LineUpdate& u) {
  // Bounded figures: no overflow in bytes, and the message stays short whatever the line holds.
  static const RE2 sizeRe(
      R"((?i)((\d{1,6}(?:\.\d{1,3})?)\s{0,3}([kmgt]?i?b)\s{0,3}/\s{0,3}(\d{1,6}(?:\.\d{1,3})?)\s{0,3}([kmgt]?i?b))\b)");
  std::string shown, du, tu;
  double done = 0, total = 0;
  // Group 1 is the whole "done / total" text for the message; the others are the two figures and
  // their units. u is untouched when this returns false.
  if (!RE2::PartialMatch(l, sizeRe, &shown, &done, &du, &total, &tu)) return false;
  int64_t t = sizeBytes(total, tu);
  if (t <= 0) return false;
  // Rounded figures could put done above total, so it is capped there.
  u.bytesDone = std::min(sizeBytes(done, du), t);
  u.bytesTotal = t;
  u.message = "正在下载 " + shown;
  u.download = true;
  return true;
}

}  // namespace

// Turns one line of live output into a progress update, or nothing for blanks, spinner frames and
// block-only bars. The marks are looked for in the full line, not in the shortened message.
std::optional<LineUpdate> readerLine(std::string_view raw) {
  static const RE2 percentRe(R"((\d{1,3})\s*%)");
  std::string l = clean(lastFrame(raw));
  if (l.empty() || l.starts_with("-") || l.starts_with("▀")) return std::nullopt;
  if (l == "\\" || l == "|" || l == "/") return std::nullopt;  // the spinner's other frames
  LineUpdate u;
  // Counted and cut by character, so a UTF-8 sequence is not split. 120 characters become 90 and
  // an ellipsis.
  if (text::RuneCount(l) > 90) {
    size_t i = 0;
    for (int k = 0; k < 90 && i < l.size(); ++k) {
      size_t n;
      text::DecodeRune(l, i, n);
      i += n ? n : 1;
    }
    u.message = l.substr(0, i) + "…";
  } else {
    u.message = l;
  }
  int pct = 0;
  if (RE2::PartialMatch(l, percentRe, &pct)) u.pct = pct;
  // A percentage takes precedence over sizes. A size bar returns here with its own message, and
  // the words below are not looked at.
  if (u.pct == 0 && sizeBar(l, u)) return u;
  std::string low = text::ToLower(l);
  // Download words are tested first, so a line sets download or install, not both.
  if (l.find("正在下载") != std::string::npos || low.find("downloading") != std::string::npos) {
    u.download = true;
  } else if (l.find("启动程序包安装") != std::string::npos || l.find("正在安装") != std::string::npos ||
             l.find("已成功安装") != std::string::npos || low.find("starting package install") != std::string::npos ||
             low.find("installing") != std::string::npos || low.find("successfully installed") != std::string::npos) {
    u.install = true;
  }
  return u;
}

// Reads "size|downloaded|status". Any other number of fields gives the default DOStatus.
DOStatus parseDO(std::string_view out) {
  DOStatus d;
  auto parts = text::Split(text::TrimSpace(out), "|");
  if (parts.size() != 3) return d;
  // Eighteen digits fit in int64_t, so v cannot overflow. A bad number becomes 0 and leaves the
  // other fields alone.
  auto num = [](std::string_view s) -> int64_t {
    s = text::TrimSpace(s);
    if (s.empty() || s.size() > 18) return 0;
    int64_t v = 0;
    for (char c : s) {
      if (!isDigit(c)) return 0;
      v = v * 10 + (c - '0');
    }
    return v;
  };
  d.size = num(parts[0]);
  d.downloaded = num(parts[1]);
  d.status = std::string(text::TrimSpace(parts[2]));
  return d;
}

}  // namespace veltrane::winget
