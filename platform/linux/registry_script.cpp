// Registry scripts: export of a key tree and import of a whole .reg script, checked before any
// change.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "platform/fs.h"
#include "platform/fs_bounded.h"
#include "platform/linux/regfile.h"
#include "platform/linux/registry_store.h"

namespace veltrane::platform::reg {

using namespace store;

namespace {

// Each key, then the keys below it in enumeration order.
Status exportTree(Op& op, const Ref& top, const std::string& topName, std::string& out) {
  // The walk uses an explicit stack instead of recursion, so a deep tree costs heap memory and no
  // call frames. A failure partway leaves out partly filled.
  std::vector<std::pair<Ref, std::string>> todo{{top, topName}};
  while (!todo.empty()) {
    auto [r, name] = std::move(todo.back());
    todo.pop_back();
    out += "[" + name + "]\r\n";
    for (const auto& v : valuesOf(r)) detail::AppendValueLine(out, v, "\r\n");
    out += "\r\n";
    auto kids = subKeys(op, r);
    if (!kids) return Fail(kids.error());
    // Only the entries pushed from here on are reversed below. With sub-keys A and B the stack
    // ends in B, A, so A and its whole subtree are written before B.
    size_t from = todo.size();
    for (const auto& k : *kids) {
      auto c = childRef(op, r, k);
      if (!c) return Fail(c.error());
      if (c->exists) todo.emplace_back(*c, name + "\\" + k);
    }
    std::reverse(todo.begin() + static_cast<long>(from), todo.end());
  }
  return Ok();
}

}  // namespace

Status ExportKey(Root root, std::string_view path, View view, std::string& outUtf16Bytes) {
  auto e = resolvedPath(Key(root), path, viewOf(view));
  if (!e) return Fail(e.error());
  auto k = KeyAccess::make(root, joinPath(*e), Read);
  auto name = k.Name();
  // Name() runs before the Op below takes the registry mutex. A not-found error gets the standard
  // text; other errors pass unchanged.
  if (!name) return Fail(name.error().Is(Errc::kNotFound) ? Error(std::string(kNotFoundText), Errc::kNotFound) : name.error());
  std::string text(detail::kHeader5);
  text += "\r\n\r\n";
  {
    Op op(state(), false);
    auto r = lookup(op, root, *e);
    if (!r) return Fail(r.error());
    // The key can vanish between Name() and this lookup, so its existence is tested again under
    // the mutex.
    if (!r->exists) return notFound();
    if (auto s = exportTree(op, *r, *name, text); !s) return s;
  }
  text += "\r\n";
  // FF FE is the UTF-16 little-endian byte order mark. The output is assigned only here, so a
  // failed export leaves the caller's string as it was.
  outUtf16Bytes = "\xff\xfe" + detail::Utf16LE(text);
  return Ok();
}

Status ExportFile(Root root, std::string_view path, View view, std::string_view winPath) {
  std::string bytes;
  if (auto s = ExportKey(root, path, view, bytes); !s) return s;
  return fs::WriteFileAtomic(winPath, bytes);
}

namespace {

// elems is the path after view redirection but before writeTarget maps it to a hive. sec points
// into the Script, which must outlive the plan.
struct Planned {
  Root root;
  std::vector<std::string> elems;
  const detail::Section* sec;
};

// Works in passes over all sections: parse and validate names, lock hives, check targets, then
// apply and commit. With force, mayWrite lets every hive through and a missing user hive may be
// made.
Status importScript(const detail::Script& sc, View view, bool force) {
  std::vector<Planned> plan;
  for (const auto& sec : sc.sections) {
    auto kn = ParseKeyName(sec.key);
    if (!kn) return Fail(fmt::format("注册表脚本第 {} 行的项名无效：{}", sec.line, text::ToValidUTF8(sec.key)), Errc::kInvalid);
    auto e = splitPath(kn->second);
    if (!e) return Fail(fmt::format("注册表脚本第 {} 行的项名无效：{}", sec.line, text::ToValidUTF8(sec.key)), Errc::kInvalid);
    if (view == Wow64_32Key) apply32(kn->first, *e);
    // Under HKU a single element names a user's whole hive, so it counts as a root just as an
    // empty path does.
    if (sec.remove && (e->empty() || (kn->first == HKU && e->size() == 1))) {
      return Fail(fmt::format("注册表脚本第 {} 行：不能删除根项 {}", sec.line, text::ToValidUTF8(sec.key)), Errc::kInvalid);
    }
    for (const auto& sv : sec.values) {
      if (!detail::CleanName(sv.value.name)) return Fail(fmt::format("注册表脚本第 {} 行的值名无效", sec.line), Errc::kInvalid);
    }
    plan.push_back(Planned{kn->first, std::move(*e), &sec});
  }
  Op op(state(), true, force);
  // Lock every hive the script touches, in one order, before anything is looked at.
  bool wantMachine = false, wantUser = false;
  std::set<std::string> others;
  for (const auto& p : plan) {
    // HKCC is a path inside HKLM, and an HKCR write may land in either the machine's or the
    // current user's hive, so HKCR asks for both.
    if (p.root == HKLM || p.root == HKCC || p.root == HKCR) wantMachine = true;
    if (p.root == HKCU || p.root == HKCR) wantUser = true;
    if (p.root == HKU && !p.elems.empty()) {
      if (auto sid = matchSid(op.dir(), p.elems[0])) others.insert(*sid);
      else if (force && validSid(p.elems[0])) others.insert(p.elems[0]);
    }
  }
  if (wantMachine) {
    if (auto h = op.machine(); !h) return Fail(h.error());
  }
  // The set drops a SID already named through HKU and yields the rest sorted, which fixes the
  // order of the user locks after the machine's.
  if (wantUser) others.insert(currentSid());
  for (const auto& sid : others) {
    if (auto h = op.user(sid); !h) return Fail(h.error());
  }
  // Check first: a key that may not be written stops the whole import.
  for (const auto& p : plan) {
    auto t = writeTarget(op, p.root, p.elems);
    if (!t) return Fail(t.error().Wrap(fmt::format("注册表脚本第 {} 行", p.sec->line)));
    // Depth counts the path inside the hive: HKCR\a\b is four deep, as Software\Classes\a\b.
    // Deletions are exempt because they create nothing.
    if (!p.sec->remove && t->elems.size() > kMaxDepth) {
      return Fail(detail::DeepKeyError(p.sec->line));
    }
    if (auto s = mayWrite(op, *t->hive); !s) {
      return Fail(s.error().Wrap(fmt::format("无法写入 {}", text::ToValidUTF8(p.sec->key))));
    }
  }
  int64_t now = nowNs();
  for (const auto& p : plan) {
    auto t = writeTarget(op, p.root, p.elems);
    if (!t) return Fail(t.error());
    Hive* h = t->hive;
    if (p.sec->remove) {
      if (t->elems.empty()) continue;
      std::vector<std::string> up(t->elems.begin(), t->elems.end() - 1);
      // Deleting a missing key is no error and leaves the hive unmarked. Erasing the map entry
      // frees the whole subtree.
      if (Node* parent = walkMut(*h, up); parent && parent->kids.erase(upper(t->elems.back()))) {
        parent->mtime = now;
        op.dirty(h);
      }
      continue;
    }
    // A section without values still creates its key.
    Node* n = ensurePath(h->root.get(), t->elems, now);
    for (const auto& sv : p.sec->values) {
      auto it = std::find_if(n->values.begin(), n->values.end(), [&](const Value& x) { return same(x.name, sv.value.name); });
      if (sv.remove) {
        if (it != n->values.end()) n->values.erase(it);
      } else if (it != n->values.end()) {
        // The stored spelling survives an overwrite: a value "Foo" set through "FOO" gets the new
        // data and stays "Foo".
        std::string keep = it->name;
        *it = sv.value;
        it->name = keep;
      } else {
        n->values.push_back(sv.value);
      }
      n->mtime = now;
    }
    op.dirty(h);
  }
  return op.commit();
}

}  // namespace

Status ImportText(std::string_view bytes, View view) {
  auto sc = detail::ParseScript(detail::DecodeScriptBytes(bytes));
  if (!sc) return Fail(sc.error());
  return importScript(*sc, viewOf(view), false);
}

Status ImportFile(std::string_view winPath, View view) {
  // The limit is 256 MiB (256 × 1,048,576 bytes).
  auto data = fs::ReadBounded(winPath, 256u << 20);
  if (!data) return Fail(data.error());
  return ImportText(*data, view);
}

Status Seed(std::string_view regText) {
  std::string t = detail::DecodeScriptBytes(regText);
  std::string_view head = text::TrimLeftSpace(t);
  // Seed text may omit the header line. Leading space is skipped only for this test, and the text
  // itself keeps it.
  if (!text::HasPrefixFold(head, detail::kHeader5) && !text::HasPrefixFold(head, detail::kHeader4)) {
    t = std::string(detail::kHeader5) + "\n" + t;
  }
  auto sc = detail::ParseScript(t);
  if (!sc) return Fail(sc.error());
  // View 0 takes the paths as written, without 32-bit redirection.
  return importScript(*sc, 0, true);
}

}  // namespace veltrane::platform::reg
