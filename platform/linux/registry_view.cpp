// Key paths as hive paths: the roots (HKCR merges the user's classes over the machine's, HKCC is a
// path in HKLM, HKU lists the hives), the 32-bit view's WOW6432Node redirection and where a write
// lands.
#include <dirent.h>

#include <algorithm>

#include "platform/linux/regfile.h"
#include "platform/linux/registry_store.h"
#include "platform/machine.h"

namespace veltrane::platform::reg::store {

Result<std::vector<std::string>> splitPath(std::string_view p) {
  std::vector<std::string> out;
  if (!p.empty() && p.front() == '\\') p.remove_prefix(1);
  if (!p.empty() && p.back() == '\\') p.remove_suffix(1);
  if (p.empty()) return out;
  for (auto& part : text::Split(p, "\\")) {
    // The limit counts UTF-16 units, not UTF-8 bytes: a Chinese character of three bytes counts as
    // one, an emoji outside the basic plane as two.
    if (part.empty() || !detail::CleanName(part) || text::ToUTF16(part).size() > 255) return invalidParam();
    out.push_back(std::move(part));
  }
  return out;
}

std::string joinPath(const std::vector<std::string>& e) { return text::Join(e, "\\"); }

namespace {

bool isClassesRedirected(std::string_view n) {
  for (std::string_view r : {"CLSID", "DirectShow", "Interface", "Media Type", "MediaFoundation"}) {
    if (same(n, r)) return true;
  }
  return false;
}

// i is the index just below Classes. With i = 2, Software\Classes\CLSID\X becomes
// Software\Classes\WOW6432Node\CLSID\X. A path that already has WOW6432Node there matches no
// listed name and stays as it is.
void classesRule(std::vector<std::string>& e, size_t i) {
  if (e.size() > i && isClassesRedirected(e[i])) e.insert(e.begin() + static_cast<long>(i), "WOW6432Node");
}

}  // namespace

// The 32-bit view's name of a path (see the header).
void apply32(Root r, std::vector<std::string>& e) {
  // The size test comes first, so paths shorter than the index simply do not match.
  auto is = [&](size_t i, std::string_view n) { return e.size() > i && same(e[i], n); };
  switch (r) {
    case HKLM:
      if (!is(0, "Software")) return;
      // Software alone becomes Software\WOW6432Node, and Software\Foo becomes
      // Software\WOW6432Node\Foo. The empty branch keeps an already redirected path unchanged, so
      // applying the rule twice does not nest the node.
      if (e.size() == 1) {
        e.push_back("WOW6432Node");
      } else if (is(1, "WOW6432Node")) {
      } else if (is(1, "Classes")) {
        classesRule(e, 2);
      } else {
        e.insert(e.begin() + 1, "WOW6432Node");
      }
      return;
    case HKCU:
      // Both views share the rest of the user's Software key; only the listed class keys are
      // split.
      if (is(0, "Software") && is(1, "Classes")) classesRule(e, 2);
      return;
    case HKU:
      // Element 0 is the SID here, so each index is one higher than under HKCU.
      if (is(1, "Software") && is(2, "Classes")) classesRule(e, 3);
      return;
    case HKCR: classesRule(e, 0); return;
    case HKCC: return;
  }
}

const std::vector<std::string>& hkccPrefix() {
  static const std::vector<std::string> p{"SYSTEM", "CurrentControlSet", "Hardware Profiles", "Current"};
  return p;
}

std::vector<std::string> concat(const std::vector<std::string>& a, const std::vector<std::string>& b,
                                size_t from) {
  std::vector<std::string> out = a;
  // A from beyond the end of b is clamped and appends nothing.
  out.insert(out.end(), b.begin() + static_cast<long>(std::min(from, b.size())), b.end());
  return out;
}

// The hive users listed under HKEY_USERS: the current one and each that has a file.
std::vector<std::string> knownSids(const std::string& dir) {
  std::map<std::string, std::string> byUpper;
  std::string cur = currentSid();
  // The current user is listed even with no file or folder. The emplace below never replaces this
  // entry, so its spelling wins over a file name that differs in case.
  byUpper[upper(cur)] = cur;
  if (DIR* d = dir.empty() ? nullptr : ::opendir(dir.c_str())) {
    while (auto* ent = ::readdir(d)) {
      std::string_view n = ent->d_name;
      // The prefix and suffix take four characters each, so more than eight leaves a non-empty
      // SID: HKU.S-1-5.reg has 13 characters and yields the five of S-1-5.
      if (n.size() > 8 && n.starts_with("HKU.") && n.ends_with(".reg")) {
        std::string sid(n.substr(4, n.size() - 8));
        if (validSid(sid)) byUpper.emplace(upper(sid), sid);
      }
    }
    ::closedir(d);
  }
  std::vector<std::string> out;
  for (auto& [_, s] : byUpper) out.push_back(s);
  return out;
}

std::optional<std::string> matchSid(const std::string& dir, std::string_view name) {
  for (auto& s : knownSids(dir)) {
    // Returns the listed spelling, not the caller's. Hive file names are built from it, so another
    // case must not lead to a second hive.
    if (same(s, name)) return s;
  }
  return std::nullopt;
}

const Node* walk(const Node* n, const std::vector<std::string>& e) {
  for (const auto& part : e) {
    if (!n) return nullptr;
    n = n->kid(part);
  }
  return n;
}

Result<Ref> rootRef(Op& op, Root r) {
  Ref ref;
  // A root counts as existing even when its node is null, as for HKCR when neither hive has
  // Software\Classes; it then has no sub-keys or values.
  ref.exists = true;
  switch (r) {
    case HKLM: {
      auto h = op.machine();
      if (!h) return Fail(h.error());
      ref.a = (*h)->root.get();
      ref.ha = *h;
      return ref;
    }
    case HKCC: {
      auto h = op.machine();
      if (!h) return Fail(h.error());
      ref.a = walk((*h)->root.get(), hkccPrefix());
      ref.ha = *h;
      return ref;
    }
    case HKCU: {
      auto h = op.user(currentSid());
      if (!h) return Fail(h.error());
      ref.a = (*h)->root.get();
      ref.ha = *h;
      return ref;
    }
    case HKCR: {
      auto m = op.machine();  // machine before user: the one lock order of every operation
      if (!m) return Fail(m.error());
      auto u = op.user(currentSid());
      if (!u) return Fail(u.error());
      ref.a = walk((*u)->root.get(), {"Software", "Classes"});
      ref.b = walk((*m)->root.get(), {"Software", "Classes"});
      ref.ha = *u;
      ref.hb = *m;
      return ref;
    }
    // No hive is opened for the list itself; childRef opens the one whose SID is asked for.
    case HKU: ref.hkuRoot = true; return ref;
  }
  return ref;
}

// A missing child is a successful result with exists false. Errors are kept for hives that could
// not be opened.
Result<Ref> childRef(Op& op, const Ref& p, std::string_view name) {
  Ref c;
  if (p.hkuRoot) {
    auto sid = matchSid(op.dir(), name);
    if (!sid) return c;
    auto h = op.user(*sid);
    if (!h) return Fail(h.error());
    c.exists = true;
    c.a = (*h)->root.get();
    c.ha = *h;
    return c;
  }
  c.ha = p.ha;
  c.hb = p.hb;
  // Both sides descend together, so an HKCR key present in both hives stays merged further down,
  // and one side may turn null while the other goes on.
  c.a = p.a ? p.a->kid(name) : nullptr;
  c.b = p.b ? p.b->kid(name) : nullptr;
  c.exists = c.a || c.b;
  return c;
}

Result<Ref> lookup(Op& op, Root r, const std::vector<std::string>& e) {
  auto ref = rootRef(op, r);
  if (!ref) return ref;
  for (const auto& part : e) {
    // Stops at the first missing part, and the caller sees exists false. An empty path returns the
    // root.
    if (!ref->exists) return ref;
    ref = childRef(op, *ref, part);
    if (!ref) return ref;
  }
  return ref;
}

// Sub-keys in enumeration order, as (stored name, upper name).
Result<std::vector<std::string>> subKeys(Op& op, const Ref& r) {
  std::vector<std::string> out;
  if (r.hkuRoot) return knownSids(op.dir());
  // Keyed by upper-cased name, so a sub-key present on both sides appears once and the result is
  // sorted.
  std::map<std::string, std::string> names;
  for (const Node* n : {r.b, r.a}) {  // the user's spelling wins
    if (!n) continue;
    for (const auto& [u, k] : n->kids) names[u] = k->name;
  }
  for (auto& [_, n] : names) out.push_back(n);
  return out;
}

const std::vector<Value>& valuesOf(const Ref& r) {
  static const std::vector<Value> none;
  // Values are not merged: when the user's HKCR node exists, the machine's values for that key
  // stay hidden. The reference points into the live tree, so use it while the Op is held.
  const Node* n = r.primary();
  return n ? n->values : none;
}

// Only decides where a write goes and creates no key. The target need not exist yet.
Result<Target> writeTarget(Op& op, Root r, const std::vector<std::string>& e) {
  Target t;
  switch (r) {
    case HKLM:
    case HKCC: {
      auto h = op.machine();
      if (!h) return Fail(h.error());
      t.hive = *h;
      t.elems = r == HKCC ? concat(hkccPrefix(), e) : e;
      return t;
    }
    case HKCU: {
      auto h = op.user(currentSid());
      if (!h) return Fail(h.error());
      t.hive = *h;
      t.elems = e;
      return t;
    }
    case HKU: {
      if (e.empty()) return denied();
      auto sid = matchSid(op.dir(), e[0]);
      if (!sid && op.force() && validSid(e[0])) sid = e[0];  // seeding may make a user's hive
      if (!sid) return denied();  // hives are loaded, not made, under HKEY_USERS
      auto h = op.user(*sid);
      if (!h) return Fail(h.error());
      t.hive = *h;
      // The SID has chosen the hive and is not part of the path inside it.
      t.elems.assign(e.begin() + 1, e.end());
      return t;
    }
    case HKCR: {
      auto m = op.machine();
      if (!m) return Fail(m.error());
      auto u = op.user(currentSid());
      if (!u) return Fail(u.error());
      std::vector<std::string> classes{"Software", "Classes"};
      const Node* un = walk((*u)->root.get(), classes);
      const Node* mn = walk((*m)->root.get(), classes);
      // How deep the path exists on each side (-1: not even Classes).
      auto depth = [&](const Node* n) {
        if (!n) return -1;
        int d = 0;
        for (const auto& part : e) {
          n = n->kid(part);
          if (!n) break;
          ++d;
        }
        return d;
      };
      // For .txt\shell\open, with .txt\shell in the user's hive and only .txt in the machine's, ud
      // = 2 and md = 1, so the write goes to the user's. When both are 0 it goes to the machine's.
      // A full match on the user's side wins even if the machine has the key too.
      int ud = depth(un), md = depth(mn), full = static_cast<int>(e.size());
      bool toUser;
      if (ud == full) toUser = true;
      else if (md == full) toUser = false;
      else toUser = ud >= 1 && ud >= md;  // a new top-level key goes to the machine's
      t.hive = toUser ? *u : *m;
      t.elems = concat(classes, e);
      return t;
    }
  }
  return t;
}

namespace {

// An empty SID marks the machine's hive. Another user's hive needs elevation as well.
bool needsElevation(const Hive& h) { return h.sid.empty() || !same(h.sid, currentSid()); }

}  // namespace

Status mayWrite(Op& op, const Hive& h) {
  if (!op.force() && needsElevation(h) && !Current().elevated) return denied();
  return Ok();
}

// Returns null for a missing path and, unlike ensurePath, creates nothing. The cast is valid
// because the nodes are made non-const and h is mutable.
Node* walkMut(Hive& h, const std::vector<std::string>& e) { return const_cast<Node*>(walk(h.root.get(), e)); }

Result<std::vector<std::string>> resolvedPath(const Key& parent, std::string_view sub, View v) {
  auto base = splitPath(parent.path());
  if (!base) return base;
  auto more = splitPath(sub);
  if (!more) return more;
  auto e = concat(*base, *more);
  // The view given wins over the parent's. The joined path is redirected as a whole because the
  // rules look at its leading elements, which sub alone lacks.
  if ((v ? v : viewOf(parent.access())) == Wow64_32Key) apply32(parent.root(), e);
  return e;
}

}  // namespace veltrane::platform::reg::store
