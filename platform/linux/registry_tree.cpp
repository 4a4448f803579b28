// The key tree a hive holds in memory.
#include "platform/linux/registry_store.h"

#include "base/clock.h"

namespace veltrane::platform::reg::store {

int64_t nowNs() { return clock::Now().UnixNano(); }

Node::~Node() {
  std::vector<std::unique_ptr<Node>> below;
  for (auto& [_, k] : kids) below.push_back(std::move(k));
  kids.clear();
  while (!below.empty()) {
    std::unique_ptr<Node> n = std::move(below.back());
    below.pop_back();
    for (auto& [_, k] : n->kids) below.push_back(std::move(k));
    n->kids.clear();
  }
}

Node* kidOrMake(Node* n, const std::string& part, int64_t now, bool isVolatile) {
  if (Node* k = n->kid(part)) return k;
  auto nk = std::make_unique<Node>();
  nk->name = part;
  nk->mtime = now;
  nk->isVolatile = isVolatile;
  Node* k = nk.get();
  n->kids.emplace(upper(part), std::move(nk));
  if (!isVolatile) n->mtime = now;
  return k;
}

Node* ensurePath(Node* n, const std::vector<std::string>& elems, int64_t now) {
  for (const auto& part : elems) {
    n = kidOrMake(n, part, now, false);
    n->isVolatile = false;  // a key created below an adapter's key keeps the path to it
  }
  return n;
}

void resetTree(Hive& h) {
  h.root = std::make_unique<Node>();
  h.root->name = h.sid.empty() ? std::string() : h.sid;
}

// A hive with no file yet holds the keys every Windows profile has, which programs open without
// creating them (the Run keys above all).
void freshTree(Hive& h) {
  resetTree(h);
  // Windows spells the machine's key SOFTWARE and the user's Software.
  static const std::vector<std::vector<std::string>> kMachine = {
      {"SOFTWARE", "Microsoft", "Windows", "CurrentVersion", "Run"},
      {"SOFTWARE", "WOW6432Node", "Microsoft", "Windows", "CurrentVersion", "Run"},
  };
  static const std::vector<std::vector<std::string>> kUser = {
      {"Software", "Microsoft", "Windows", "CurrentVersion", "Run"},
      {"Software", "Microsoft", "Windows", "CurrentVersion", "RunOnce"},
  };
  int64_t now = nowNs();
  for (const auto& path : h.sid.empty() ? kMachine : kUser) ensurePath(h.root.get(), path, now);
}

Value szValue(std::string name, std::string v) { return Value{std::move(name), SZ, std::move(v), {}}; }

void putValue(Node* n, Value v) {
  for (auto& old : n->values) {
    if (same(old.name, v.name)) {
      old = std::move(v);
      return;
    }
  }
  n->values.push_back(std::move(v));
}

}  // namespace veltrane::platform::reg::store
