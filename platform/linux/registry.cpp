// The Key API: handles, values and sub-keys over the hives.
#include "platform/registry.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/linux/regfile.h"
#include "platform/linux/registry_store.h"
#include "platform/machine.h"

namespace veltrane::platform::reg {

using namespace store;

namespace {

// The key of a handle as read; a handle whose key is gone fails.
Result<Ref> handleRef(Op& op, const Key& k) {
  // The handle carries a root, a path and access bits, not a node, so the path is looked up afresh
  // on every call. A handle whose key was deleted fails here, and works again if a key is later
  // created at the same path.
  auto e = splitPath(k.path());
  if (!e) return Fail(e.error());
  auto r = lookup(op, k.root(), *e);
  if (!r) return r;
  if (!r->exists) return keyDeleted();
  return r;
}

// Passes when all bits of a are present in the handle's access, so a combined right is refused if
// one part is missing. Callers test it before building an Op, so a refused call never waits for
// the state lock.
Status need(const Key& k, Access a) {
  if ((k.access() & a) != a) return denied();
  return Ok();
}

// The node a value write goes to.
Result<std::pair<Hive*, Node*>> valueTarget(Op& op, const Key& k) {
  auto e = splitPath(k.path());
  if (!e) return Fail(e.error());
  auto r = lookup(op, k.root(), *e);
  if (!r) return Fail(r.error());
  // The HKU root merely groups the user hives and has no place for values, so it answers denied
  // even though it exists; other missing keys answer as deleted.
  if (!r->exists || r->hkuRoot) return r->hkuRoot ? Result<std::pair<Hive*, Node*>>(denied()) : keyDeleted();
  Hive* h = r->primaryHive();
  // Lookup hands out const nodes for reading. Changing one is right only under a writing Op, which
  // holds the hive's lock; the returned pointers must not be used after that Op ends.
  Node* n = const_cast<Node*>(r->primary());
  if (!n) return keyDeleted();
  if (auto s = mayWrite(op, *h); !s) return Fail(s.error());
  return std::make_pair(h, n);
}

// Common end of the setters: rights, then name, then the change in memory, then commit, which
// saves the whole hive file. If the save fails the hive is marked unloaded, so the next operation
// reads the file again and the change is gone.
Status putValue(const Key& k, Value v) {
  if (auto s = need(k, SetValue); !s) return s;
  // The limit counts UTF-16 units, not UTF-8 bytes: a common Chinese character counts as one
  // although it takes three bytes here.
  if (!detail::CleanName(v.name) || text::ToUTF16(v.name).size() > 16383) return invalidParam();
  Op op(state(), true);
  auto t = valueTarget(op, k);
  if (!t) return Fail(t.error());
  auto [h, n] = *t;
  auto it = std::find_if(n->values.begin(), n->values.end(), [&](const Value& x) { return same(x.name, v.name); });
  if (it != n->values.end()) {
    v.name = it->name;  // the first spelling stays, as on Windows
    *it = std::move(v);
  } else {
    n->values.push_back(std::move(v));
  }
  // Stat reports this stamp as lastWriteTime, and it goes into the hive file as the key's ;mtime
  // line.
  n->mtime = nowNs();
  op.dirty(h);
  return op.commit();
}

// The value is returned as a copy, so it stays valid after the Op releases the state lock.
Result<Value> getValue(const Key& k, std::string_view name) {
  if (auto s = need(k, QueryValue); !s) return Fail(s.error());
  Op op(state(), false);
  auto r = handleRef(op, k);
  if (!r) return Fail(r.error());
  for (const auto& v : valuesOf(*r)) {
    if (same(v.name, name)) return v;
  }
  return notFound();
}

// Deletes parent\path, only a leaf unless recursive.
Status deleteKey(const Key& parent, std::string_view path, View view, bool recursive, bool force = false) {
  auto e = resolvedPath(parent, path, view);
  if (!e) return Fail(e.error());
  Root root = parent.root();
  // The elements run from the root through parent and path, so an empty list is the root itself,
  // and a single element under HKU is a user's whole hive.
  if (e->empty() || (root == HKU && e->size() == 1)) return denied();  // roots and loaded hives stay
  Op op(state(), true, force);
  auto r = lookup(op, root, *e);
  if (!r) return Fail(r.error());
  if (!r->exists) return notFound();
  Hive* h = r->primaryHive();
  const Node* n = r->primary();
  if (auto s = mayWrite(op, *h); !s) return s;
  // Only direct sub-keys block the delete; a key that holds values but no sub-keys still counts as
  // a leaf. kNotEmpty lets the caller tell this case by its code.
  if (!recursive && !n->kids.empty()) return Fail(std::string(kDeniedText), Errc::kNotEmpty);
  // The node's path inside its hive: walk down again to find the parent to remove it from.
  std::vector<std::string> inHive;
  // A path as the caller sees it differs from the path inside the hive file. HKCR\.txt lies at
  // Software\Classes\.txt, and HKU\<sid>\Software drops the sid because that part selects the
  // hive.
  if (root == HKCC) inHive = concat(hkccPrefix(), *e);
  else if (root == HKU) inHive.assign(e->begin() + 1, e->end());
  else if (root == HKCR) inHive = concat({"Software", "Classes"}, *e);
  else inHive = *e;
  // Taking end() - 1 needs a non-empty list. The check on e near the top ensures it: an HKU path
  // has at least two elements here and loses one, and the others have at least one.
  std::vector<std::string> up(inHive.begin(), inHive.end() - 1);
  Node* p = walkMut(*h, up);
  if (!p || inHive.empty()) return notFound();
  // The map is keyed by the upper-cased name and owns its nodes, so this one erase frees the whole
  // subtree, and n must not be used afterwards. The parent takes the new time stamp, since its
  // list of sub-keys changed.
  p->kids.erase(upper(inHive.back()));
  p->mtime = nowNs();
  op.dirty(h);
  return op.commit();
}

}  // namespace

// ---- Key ----

Result<std::string> Key::Name() const {
  // Rebuilds the full name with the spelling the store holds, not the one the handle was opened
  // with. It goes down one level at a time, listing the sub-keys at each level to find the
  // matching name.
  Op op(state(), false);
  auto e = splitPath(path_);
  if (!e) return Fail(e.error());
  std::string out(RootName(root_));
  auto ref = rootRef(op, root_);
  if (!ref) return Fail(ref.error());
  for (const auto& part : *e) {
    auto names = subKeys(op, *ref);
    if (!names) return Fail(names.error());
    // If the listing has no match, the part stays as the handle spells it.
    std::string stored = part;
    for (auto& n : *names) {
      if (same(n, part)) stored = n;
    }
    ref = childRef(op, *ref, part);
    if (!ref) return Fail(ref.error());
    if (!ref->exists) return keyDeleted();
    out += "\\" + stored;
  }
  return out;
}

// The type is reported before it is checked, so a caller that gets the wrong-type error still
// learns what the value is; the other typed getters do the same. The text ends at the first NUL,
// and EXPAND_SZ comes back unexpanded.
Result<std::string> Key::GetStringValue(std::string_view name, ValueType* type) const {
  auto v = getValue(*this, name);
  if (!v) return Fail(v.error());
  if (type) *type = v->type;
  if (v->type != SZ && v->type != EXPAND_SZ) return badType();
  return v->data.substr(0, v->data.find('\0'));
}

Result<uint64_t> Key::GetIntegerValue(std::string_view name, ValueType* type) const {
  auto v = getValue(*this, name);
  if (!v) return Fail(v.error());
  if (type) *type = v->type;
  // Zero marks a type that is not an integer. The data must then be exactly this long; a shorter
  // or longer DWORD fails instead of being padded or cut.
  size_t want = v->type == DWORD ? 4 : v->type == QWORD ? 8 : 0;
  if (want == 0) return badType();
  if (v->data.size() != want) return Fail(std::string(kInvalidDataText), Errc::kInvalid);
  uint64_t x = 0;
  // The bytes are little-endian, so the loop starts at the last one: 2C 01 00 00 gives 0, 0, 1,
  // then 0x012C, which is 300. The cast to uint8_t keeps a byte above 7F from being sign-extended.
  for (size_t i = want; i-- > 0;) x = (x << 8) | static_cast<uint8_t>(v->data[i]);
  return x;
}

Result<std::string> Key::GetBinaryValue(std::string_view name, ValueType* type) const {
  auto v = getValue(*this, name);
  if (!v) return Fail(v.error());
  if (type) *type = v->type;
  if (v->type != BINARY) return badType();
  return v->data;
}

Result<std::vector<std::string>> Key::GetStringsValue(std::string_view name, ValueType* type) const {
  auto v = getValue(*this, name);
  if (!v) return Fail(v.error());
  if (type) *type = v->type;
  if (v->type != MULTI_SZ) return badType();
  return v->strings;
}

Result<Value> Key::GetValue(std::string_view name) const { return getValue(*this, name); }

Result<std::vector<Value>> Key::ReadValues() const {
  if (auto s = need(*this, QueryValue); !s) return Fail(s.error());
  Op op(state(), false);
  auto r = handleRef(op, *this);
  if (!r) return Fail(r.error());
  return valuesOf(*r);
}

// A limit of zero or less returns all names. A positive one cuts the list after it has been read
// in full.
Result<std::vector<std::string>> Key::ReadSubKeyNames(int n) const {
  if (auto s = need(*this, EnumerateSubKeys); !s) return Fail(s.error());
  Op op(state(), false);
  auto r = handleRef(op, *this);
  if (!r) return Fail(r.error());
  auto names = subKeys(op, *r);
  if (names && n > 0 && names->size() > static_cast<size_t>(n)) names->resize(static_cast<size_t>(n));
  return names;
}

// Goes through ReadValues, so it needs the QueryValue right and copies the data as well as the
// names. The limit n works as in ReadSubKeyNames.
Result<std::vector<std::string>> Key::ReadValueNames(int n) const {
  auto vals = ReadValues();
  if (!vals) return Fail(vals.error());
  std::vector<std::string> out;
  for (const auto& v : *vals) {
    if (n > 0 && out.size() >= static_cast<size_t>(n)) break;
    out.push_back(v.name);
  }
  return out;
}

// Name lengths are in UTF-16 units, while maxValueLen is in bytes of the value's raw form.
// QueryValue is enough, even for the sub-key figures.
Result<KeyInfo> Key::Stat() const {
  if (auto s = need(*this, QueryValue); !s) return Fail(s.error());
  Op op(state(), false);
  auto r = handleRef(op, *this);
  if (!r) return Fail(r.error());
  auto names = subKeys(op, *r);
  if (!names) return Fail(names.error());
  KeyInfo ki;
  ki.subKeyCount = static_cast<uint32_t>(names->size());
  for (auto& n : *names) ki.maxSubKeyLen = std::max<uint32_t>(ki.maxSubKeyLen, static_cast<uint32_t>(text::ToUTF16(n).size()));
  for (const auto& v : valuesOf(*r)) {
    ++ki.valueCount;
    ki.maxValueNameLen = std::max<uint32_t>(ki.maxValueNameLen, static_cast<uint32_t>(text::ToUTF16(v.name).size()));
    ki.maxValueLen = std::max<uint32_t>(ki.maxValueLen, static_cast<uint32_t>(v.Bytes().size()));
  }
  // A zero mtime means no time is known, and lastWriteTime then keeps its default.
  if (const Node* n = r->primary(); n && n->mtime != 0) ki.lastWriteTime = Time::FromUnixNano(n->mtime);
  return ki;
}

Status Key::SetStringValue(std::string_view name, std::string_view value) const {
  return putValue(*this, Value{std::string(name), SZ, std::string(value), {}});
}

Status Key::SetExpandStringValue(std::string_view name, std::string_view value) const {
  return putValue(*this, Value{std::string(name), EXPAND_SZ, std::string(value), {}});
}

// Stores the low byte first, as GetIntegerValue expects: 300 becomes 2C 01 00 00.
Status Key::SetDWordValue(std::string_view name, uint32_t value) const {
  std::string d;
  for (int i = 0; i < 4; ++i) d += static_cast<char>((value >> (8 * i)) & 0xff);
  return putValue(*this, Value{std::string(name), DWORD, d, {}});
}

Status Key::SetQWordValue(std::string_view name, uint64_t value) const {
  std::string d;
  for (int i = 0; i < 8; ++i) d += static_cast<char>((value >> (8 * i)) & 0xff);
  return putValue(*this, Value{std::string(name), QWORD, d, {}});
}

Status Key::SetBinaryValue(std::string_view name, std::string_view value) const {
  return putValue(*this, Value{std::string(name), BINARY, std::string(value), {}});
}

// A NUL ends each string in the raw form of MULTI_SZ, so one inside a string would split it in
// two. The list goes into the strings member and data stays empty.
Status Key::SetStringsValue(std::string_view name, const std::vector<std::string>& value) const {
  for (const auto& s : value) {
    if (s.find('\0') != std::string::npos) return invalidParam();
  }
  return putValue(*this, Value{std::string(name), MULTI_SZ, {}, value});
}

Status Key::SetRawValue(std::string_view name, ValueType type, std::string_view bytes) const {
  return putValue(*this, ValueFromBytes(std::string(name), type, bytes));
}

Status Key::DeleteValue(std::string_view name) const {
  if (auto s = need(*this, SetValue); !s) return s;
  Op op(state(), true);
  auto t = valueTarget(op, *this);
  if (!t) return Fail(t.error());
  auto [h, n] = *t;
  auto it = std::find_if(n->values.begin(), n->values.end(), [&](const Value& x) { return same(x.name, name); });
  // Leaving here marks no hive dirty, so the file is not rewritten.
  if (it == n->values.end()) return notFound();
  n->values.erase(it);
  n->mtime = nowNs();
  op.dirty(h);
  return op.commit();
}

// ---- free functions ----

Result<Key> OpenKey(const Key& parent, std::string_view path, Access access) {
  // View bits given in access win; without them the parent's view carries over.
  View v = viewOf(access) ? viewOf(access) : viewOf(parent.access());
  auto e = resolvedPath(parent, path, v);
  if (!e) return Fail(e.error());
  Op op(state(), false);
  auto r = lookup(op, parent.root(), *e);
  if (!r) return Fail(r.error());
  if (!r->exists) return notFound();
  // Asking for write rights on a hive that may not be written fails at open, not at the first
  // write. Writes test again, since the handle can outlive this answer.
  if (access & kWriteRights) {
    if (r->hkuRoot) return denied();
    if (auto s = mayWrite(op, *r->primaryHive()); !s) return Fail(s.error());
  }
  // The stored path is the resolved one, so later calls just split it and do not apply the view
  // again. The view bits are kept for keys opened below this one.
  return KeyAccess::make(parent.root(), joinPath(*e), (access & ~kViewBits) | v);
}

namespace {

// The bool is true when the key was already there. Lookup and creation share one writing Op, so no
// other process using the hive's lock can add the key in between.
Result<std::pair<Key, bool>> createKey(const Key& parent, std::string_view path, Access access, bool force) {
  View v = viewOf(access) ? viewOf(access) : viewOf(parent.access());
  auto e = resolvedPath(parent, path, v);
  if (!e) return Fail(e.error());
  Key k = KeyAccess::make(parent.root(), joinPath(*e), (access & ~kViewBits) | v);
  Op op(state(), true, force);
  auto r = lookup(op, parent.root(), *e);
  if (!r) return Fail(r.error());
  if (r->exists) {
    // The HKU root skips this test; valueTarget still refuses a value write through such a handle.
    if ((access & kWriteRights) && !r->hkuRoot) {
      if (auto s = mayWrite(op, *r->primaryHive()); !s) return Fail(s.error());
    }
    return std::make_pair(k, true);
  }
  auto t = writeTarget(op, parent.root(), *e);
  if (!t) return Fail(t.error());
  if (auto s = mayWrite(op, *t->hive); !s) return Fail(s.error());
  // A hive file with a key past the depth limit is moved aside when it is next loaded, so the
  // depth is tested before the tree changes.
  if (auto s = depthOk(t->elems); !s) return Fail(s.error());
  int64_t now = nowNs();
  (void)ensurePath(t->hive->root.get(), t->elems, now);
  op.dirty(t->hive);
  if (auto s = op.commit(); !s) return Fail(s.error());
  return std::make_pair(k, false);
}

}  // namespace

Result<std::pair<Key, bool>> CreateKey(const Key& parent, std::string_view path, Access access) {
  return createKey(parent, path, access, false);
}

Status DeleteKey(const Key& parent, std::string_view path, View view) {
  return deleteKey(parent, path, view, false);
}

Status DeleteTree(const Key& parent, std::string_view path, View view) {
  return deleteKey(parent, path, view, true);
}

std::string ExpandString(std::string_view s) { return ExpandEnvironmentStrings(s); }

std::optional<std::string> DamagedNotice() { return damagedNotice(registryDir()); }

std::string_view RootName(Root r) {
  switch (r) {
    case HKLM: return "HKEY_LOCAL_MACHINE";
    case HKCU: return "HKEY_CURRENT_USER";
    case HKCR: return "HKEY_CLASSES_ROOT";
    case HKU: return "HKEY_USERS";
    case HKCC: return "HKEY_CURRENT_CONFIG";
  }
  // Reached only by a number outside the enum, since the switch covers the five roots.
  return "";
}

Result<std::pair<Root, std::string>> ParseKeyName(std::string_view keyName) {
  std::string_view s = text::TrimSpace(keyName);
  size_t bs = s.find('\\');
  std::string_view head = s.substr(0, bs);
  std::string_view rest = bs == std::string_view::npos ? std::string_view() : s.substr(bs + 1);
  static const std::pair<std::string_view, Root> names[] = {
      {"HKLM", HKLM}, {"HKEY_LOCAL_MACHINE", HKLM}, {"HKCU", HKCU}, {"HKEY_CURRENT_USER", HKCU},
      {"HKCR", HKCR}, {"HKEY_CLASSES_ROOT", HKCR},  {"HKU", HKU},   {"HKEY_USERS", HKU},
      {"HKCC", HKCC}, {"HKEY_CURRENT_CONFIG", HKCC}};
  for (auto [n, r] : names) {
    if (!same(head, n)) continue;
    while (!rest.empty() && rest.back() == '\\') rest.remove_suffix(1);
    // A bad path leaves the loop and ends in the same error as an unknown root.
    if (!splitPath(rest)) break;
    return std::make_pair(r, std::string(rest));
  }
  return Fail("无效的项名。", Errc::kInvalid);
}

}  // namespace veltrane::platform::reg
