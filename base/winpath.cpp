#include "base/winpath.h"

#include "base/text.h"

namespace veltrane::winpath {

namespace {

char upperASCII(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Whether s begins with prefix, ASCII case and separators folded, at an element boundary.
bool pathHasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++) {
    if (IsSeparator(prefix[i])) {
      if (!IsSeparator(s[i])) return false;
    } else if (upperASCII(prefix[i]) != upperASCII(s[i])) {
      return false;
    }
  }
  return s.size() == prefix.size() || IsSeparator(s[prefix.size()]);
}

// The length of a UNC volume: up to the second separator after the prefix.
size_t uncLen(std::string_view path, size_t prefixLen) {
  int count = 0;
  for (size_t i = prefixLen; i < path.size(); i++) {
    if (IsSeparator(path[i]) && ++count == 2) return i;
  }
  return path.size();
}

// A volume that holds a ".." element is no volume: "\\..\x" must not escape to another share.
size_t validVolumeLen(std::string_view path, size_t n) {
  std::string_view p = path.substr(0, n);
  while (!p.empty()) {
    size_t i = 0;
    while (i < p.size() && !IsSeparator(p[i])) i++;
    if (p.substr(0, i) == "..") return 0;
    p.remove_prefix(i < p.size() ? i + 1 : i);
  }
  return n;
}

size_t volumeNameLen(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':') return 2;  // a drive letter, not checked to be A-Z
  if (path.empty() || !IsSeparator(path[0])) return 0;
  if (pathHasPrefixFold(path, R"(\\.)") || pathHasPrefixFold(path, R"(\\?)") || pathHasPrefixFold(path, R"(\??)")) {
    // A device path: \\.\ local, \\?\ and \??\ root local.
    if (path.size() == 3) return 3;
    // The UNC host and share stay part of the volume, as they do for \\host\share.
    if (pathHasPrefixFold(path.substr(4), "UNC")) return validVolumeLen(path, uncLen(path, 8));
    // The element after the prefix belongs to the volume, so \\?\c:\ keeps its \.
    std::string_view rest = path.substr(4);
    for (size_t i = 0; i < rest.size(); i++) {
      if (IsSeparator(rest[i])) return validVolumeLen(path, 4 + i);
    }
    return validVolumeLen(path, path.size());
  }
  if (path.size() >= 2 && IsSeparator(path[1])) return validVolumeLen(path, uncLen(path, 2));
  return 0;
}

// Go's lazybuf: the output stays a view of the input until it first differs from it. The buffer
// keeps the input's length and its stale bytes past w, which postClean reads as Go's does.
struct LazyBuf {
  std::string_view path;
  std::string_view volAndPath;
  size_t volLen = 0;
  std::string buf;
  bool owned = false;
  size_t w = 0;

  char index(size_t i) const { return owned ? buf[i] : path[i]; }
  void append(char c) {
    if (!owned) {
      if (w < path.size() && path[w] == c) {
        w++;
        return;
      }
      buf.assign(path.size(), '\0');
      buf.replace(0, w, path.substr(0, w));
      owned = true;
    }
    if (w >= buf.size()) buf.resize(w + 1);
    buf[w++] = c;
  }
  void prepend(std::string_view p) {
    buf.insert(0, p);
    w += p.size();
  }
  std::string str() const {
    if (!owned) return std::string(volAndPath.substr(0, volLen + w));
    std::string s(volAndPath.substr(0, volLen));
    s.append(buf, 0, w);
    return s;
  }
};

// Keeps a clean from turning a relative path into an absolute or device one: "a\..\c:" must not
// become "c:", nor "\a\..\??\c:" become "\??\c:".
void postClean(LazyBuf& out) {
  if (out.volLen != 0 || !out.owned) return;
  for (char c : out.buf) {
    if (IsSeparator(c)) break;
    if (c == ':') {
      out.prepend(".\\");
      return;
    }
  }
  if (out.buf.size() >= 3 && IsSeparator(out.buf[0]) && out.buf[1] == '?' && out.buf[2] == '?') out.prepend("\\.");
}

void replaceAll(std::string& s, char from, char to) {
  for (char& c : s) {
    if (c == from) c = to;
  }
}

// The length in s of a case-insensitive prefix matching all of prefix, rune by rune.
bool foldPrefixLen(std::string_view s, std::string_view prefix, size_t& len) {
  size_t i = 0, j = 0;
  while (j < prefix.size()) {
    if (i >= s.size()) return false;
    size_t n, m;
    text::DecodeRune(s, i, n);
    text::DecodeRune(prefix, j, m);
    n = n ? n : 1;
    m = m ? m : 1;
    if (!text::EqualFold(s.substr(i, n), prefix.substr(j, m))) return false;
    i += n, j += m;
  }
  len = i;
  return true;
}

std::string relError(std::string_view target, std::string_view base) {
  return "Rel: can't make " + std::string(target) + " relative to " + std::string(base);
}

}  // namespace

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

std::string VolumeName(std::string_view path) { return FromSlash(path.substr(0, volumeNameLen(path))); }

bool IsAbs(std::string_view path) {
  size_t l = volumeNameLen(path);
  if (l == 0) return false;
  if (IsSeparator(path[0]) && IsSeparator(path[1])) return true;  // UNC and device paths
  path.remove_prefix(l);
  return !path.empty() && IsSeparator(path[0]);
}

std::string Clean(std::string_view original) {
  size_t volLen = volumeNameLen(original);
  std::string_view path = original.substr(volLen);
  if (path.empty()) {
    if (volLen > 1 && IsSeparator(original[0]) && IsSeparator(original[1])) return FromSlash(original);  // UNC
    return std::string(original) + ".";
  }
  bool rooted = IsSeparator(path[0]);
  size_t n = path.size();
  LazyBuf out{path, original, volLen};
  size_t r = 0, dotdot = 0;  // dotdot: where ".." must stop backtracking
  if (rooted) {
    out.append(kSeparator);
    r = dotdot = 1;
  }
  while (r < n) {
    if (IsSeparator(path[r])) {
      r++;
    } else if (path[r] == '.' && (r + 1 == n || IsSeparator(path[r + 1]))) {
      r++;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || IsSeparator(path[r + 2]))) {
      r += 2;
      if (out.w > dotdot) {
        out.w--;
        while (out.w > dotdot && !IsSeparator(out.index(out.w))) out.w--;
      } else if (!rooted) {
        if (out.w > 0) out.append(kSeparator);
        out.append('.');
        out.append('.');
        dotdot = out.w;
      }
    } else {
      if ((rooted && out.w != 1) || (!rooted && out.w != 0)) out.append(kSeparator);
      for (; r < n && !IsSeparator(path[r]); r++) out.append(path[r]);
    }
  }
  if (out.w == 0) out.append('.');
  postClean(out);
  return FromSlash(out.str());
}

std::string JoinAll(std::span<const std::string_view> elems) {
  std::string b;
  char last = 0;
  for (std::string_view e : elems) {
    if (b.empty()) {
      // The first non-empty element goes in unchanged.
    } else if (IsSeparator(last)) {
      // Leading separators of a later element would make a UNC path out of non-UNC parts.
      while (!e.empty() && IsSeparator(e[0])) e.remove_prefix(1);
      // "\" + "??\a" would be the device path "\??\a".
      if (b.size() == 1 && e.starts_with("??") && (e.size() == 2 || IsSeparator(e[2]))) b += ".\\";
    } else if (last == ':' && !(b.size() >= 2 && IsSeparator(b[0]) && IsSeparator(b[1]))) {
      // "C:" + "f" stays drive-relative: "C:f". UNC and device paths ("\\?\C:") are absolute.
    } else {
      b += kSeparator;
      last = kSeparator;
    }
    if (!e.empty()) {
      b += e;
      last = e.back();
    }
  }
  if (b.empty()) return "";
  return Clean(b);
}

std::string JoinAll(const std::vector<std::string>& elems) {
  std::vector<std::string_view> v(elems.begin(), elems.end());
  return JoinAll(std::span<const std::string_view>(v));
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && IsSeparator(path.back())) path.remove_suffix(1);
  path.remove_prefix(volumeNameLen(path));
  size_t i = path.size();
  while (i > 0 && !IsSeparator(path[i - 1])) i--;
  path.remove_prefix(i);
  if (path.empty()) return std::string(1, kSeparator);
  return std::string(path);
}

std::string Dir(std::string_view path) {
  size_t vol = volumeNameLen(path);
  size_t i = path.size();
  while (i > vol && !IsSeparator(path[i - 1])) i--;
  std::string dir = Clean(path.substr(vol, i - vol));
  if (dir == "." && vol > 2) return VolumeName(path);  // UNC
  return VolumeName(path) + dir;
}

std::string Ext(std::string_view path) {
  for (size_t i = path.size(); i > 0 && !IsSeparator(path[i - 1]); i--) {
    if (path[i - 1] == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

std::pair<std::string, std::string> Split(std::string_view path) {
  size_t vol = volumeNameLen(path);
  size_t i = path.size();
  while (i > vol && !IsSeparator(path[i - 1])) i--;
  return {std::string(path.substr(0, i)), std::string(path.substr(i))};
}

Result<std::string> Rel(std::string_view basepath, std::string_view targpath) {
  size_t baseVol = volumeNameLen(basepath), targVol = volumeNameLen(targpath);
  std::string baseClean = Clean(basepath), targClean = Clean(targpath);
  if (text::EqualFold(targClean, baseClean)) return ".";
  std::string_view base = std::string_view(baseClean).substr(baseVol);
  std::string_view targ = std::string_view(targClean).substr(targVol);
  if (base == ".") {
    base = "";
  } else if (base.empty() && baseVol > 2) {
    base = "\\";  // a \\host\share base: targets below it count as rooted
  }
  bool baseSlashed = !base.empty() && base[0] == kSeparator;
  bool targSlashed = !targ.empty() && targ[0] == kSeparator;
  if (baseSlashed != targSlashed || !text::EqualFold(VolumeName(basepath), VolumeName(targpath))) {
    return Fail(relError(targpath, basepath), Errc::kInvalid);
  }
  // Move base[b0:bi] and targ[t0:ti] to the first elements that differ.
  size_t bl = base.size(), tl = targ.size(), b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != kSeparator) bi++;
    while (ti < tl && targ[ti] != kSeparator) ti++;
    if (!text::EqualFold(targ.substr(t0, ti - t0), base.substr(b0, bi - b0))) break;
    if (bi < bl) bi++;
    if (ti < tl) ti++;
    b0 = bi;
    t0 = ti;
  }
  if (base.substr(b0, bi - b0) == "..") return Fail(relError(targpath, basepath), Errc::kInvalid);
  if (b0 == bl) return std::string(targ.substr(t0));
  // Base elements are left: go up before going down.
  std::string out = "..";
  for (size_t i = b0; i < bl; i++) {
    if (base[i] == kSeparator) out += "\\..";
  }
  if (t0 != tl) {
    out += kSeparator;
    out += targ.substr(t0);
  }
  return out;
}

std::vector<std::string> SplitList(std::string_view list) {
  std::vector<std::string> out;
  if (list.empty()) return out;
  std::string cur;
  bool quoted = false;
  for (char c : list) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == kListSeparator && !quoted) {
      out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(std::move(cur));
  return out;
}

std::string ToSlash(std::string_view path) {
  std::string s(path);
  replaceAll(s, '\\', '/');
  return s;
}

std::string FromSlash(std::string_view path) {
  std::string s(path);
  replaceAll(s, '/', '\\');
  return s;
}

bool HasPrefixFold(std::string_view path, std::string_view prefix) { return text::HasPrefixFold(path, prefix); }

bool IsUnder(std::string_view path, std::string_view dir) {
  std::string p = Clean(path), d = Clean(dir);
  size_t n = 0;
  if (!foldPrefixLen(p, d, n)) return false;
  if (n == p.size()) return true;
  // A cleaned dir ends in \ only as a root ("C:\", "\"), which is its own boundary.
  return d.back() == kSeparator || p[n] == kSeparator;
}

bool EqualFold(std::string_view a, std::string_view b) { return text::EqualFold(Clean(a), Clean(b)); }

// ---- Match ------------------------------------------------------------------------------------

namespace {

constexpr std::string_view kBadPattern = "syntax error in pattern";

// Go's utf8.DecodeRuneInString: U+FFFD with width 1 for a bad byte, width 0 at the end.
char32_t decodeRune(std::string_view s, size_t& n) {
  if (s.empty()) {
    n = 0;
    return 0xFFFD;
  }
  char32_t r = text::DecodeRune(s, 0, n);
  if (n == 0) n = 1;
  return r;
}

// The next piece of a pattern: a run of stars, then text up to the next star outside a class.
struct PatChunk {
  bool star = false;
  std::string_view chunk;
};

PatChunk scanChunk(std::string_view& pattern) {
  PatChunk c;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    c.star = true;
  }
  bool inRange = false;
  size_t i = 0;
  for (; i < pattern.size(); i++) {
    char ch = pattern[i];
    if (ch == '[') {
      inRange = true;
    } else if (ch == ']') {
      inRange = false;
    } else if (ch == '*' && !inRange) {
      break;
    }
  }
  c.chunk = pattern.substr(0, i);
  pattern.remove_prefix(i);
  return c;
}

// One character of a class; no escapes, since \ is a separator here.
bool classChar(std::string_view& chunk, char32_t& r) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return false;
  size_t n;
  r = decodeRune(chunk, n);
  bool bad = r == 0xFFFD && n == 1;
  chunk.remove_prefix(n);
  return !bad && !chunk.empty();
}

enum class ChunkResult { kMatch, kNoMatch, kBad };

// Whether chunk matches the start of s (rest is what follows); checks the whole chunk's syntax
// even after a mismatch.
ChunkResult matchChunk(std::string_view chunk, std::string_view s, std::string_view& rest) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          size_t n;
          r = decodeRune(s, n);
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        for (int nrange = 0;; nrange++) {
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          char32_t lo, hi;
          if (!classChar(chunk, lo)) return ChunkResult::kBad;
          hi = lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            if (!classChar(chunk, hi)) return ChunkResult::kBad;
          }
          if (lo <= r && r <= hi) match = true;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == kSeparator) failed = true;
          size_t n;
          decodeRune(s, n);
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        break;
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return ChunkResult::kNoMatch;
  rest = s;
  return ChunkResult::kMatch;
}

}  // namespace

Result<bool> Match(std::string_view pattern, std::string_view name) {
  auto bad = [] { return Fail(std::string(kBadPattern), Errc::kInvalid); };
  while (!pattern.empty()) {
    PatChunk c = scanChunk(pattern);
    if (c.star && c.chunk.empty()) return name.find(kSeparator) == std::string_view::npos;  // trailing *
    std::string_view t;
    ChunkResult m = matchChunk(c.chunk, name, t);
    // The last chunk must use up the name; an earlier one may leave the rest to the next star.
    if (m == ChunkResult::kMatch && (t.empty() || !pattern.empty())) {
      name = t;
      continue;
    }
    if (m == ChunkResult::kBad) return bad();
    bool advanced = false;
    if (c.star) {
      // Let the star take one more byte at a time, never a separator.
      for (size_t i = 0; i < name.size() && name[i] != kSeparator; i++) {
        m = matchChunk(c.chunk, name.substr(i + 1), t);
        if (m == ChunkResult::kMatch) {
          if (pattern.empty() && !t.empty()) continue;
          name = t;
          advanced = true;
          break;
        }
        if (m == ChunkResult::kBad) return bad();
      }
    }
    if (advanced) continue;
    // No match; the rest of the pattern must still be well-formed.
    while (!pattern.empty()) {
      PatChunk rest = scanChunk(pattern);
      std::string_view ignored;
      if (matchChunk(rest.chunk, "", ignored) == ChunkResult::kBad) return bad();
    }
    return false;
  }
  return name.empty();
}

}  // namespace veltrane::winpath
