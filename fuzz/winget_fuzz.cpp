// libFuzzer target for what winget prints and the proxy texts: the table, show, progress and
// settings readers never fail, every upgrade they keep has an uncut id and versions, a kept id
// has the id shape, and a proxy that passes the check carries no blank or control.
// fuzz-sources: internal/winget/parse.cpp base/json.cpp base/text.cpp base/url.cpp
// fuzz-libs: -lre2 -lcurl
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"
#include "internal/winget/winget.h"

using namespace veltrane;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool noControls(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    winget::SetCodeHosts("code.test", "mirror.test", "lab.test");
    return true;
  }();
  (void)once;
  std::string_view in(reinterpret_cast<const char*>(data), size);

  for (auto& u : winget::parseUpgrades(in)) {
    check(winget::looksID(u.id));
    check(u.id.find("…") == std::string::npos && u.current.find("…") == std::string::npos);
    check(!u.source.empty());
  }
  auto found = winget::parseSearch(in, 40);
  check(found.size() <= 40);
  for (auto& p : found) check(winget::looksID(p.id));
  for (auto& [id, v] : winget::parseList(in)) check(!id.empty());

  std::string c = winget::clean(in);
  check(noControls(c));
  if (auto u = winget::readerLine(in)) check(text::RuneCount(u->message) <= 91 && u->pct >= 0 && u->pct <= 999);
  auto starts = winget::headerStarts(winget::clean(in.substr(0, in.size() / 2)));
  check(winget::cutRow(in.substr(in.size() / 2), starts).size() == (starts.empty() ? 1 : starts.size()));

  auto rec = winget::parseShow(in);
  (void)winget::srcFrom(rec);
  (void)winget::OwnerAvatar(in);
  std::string sha = winget::parseSha256(in);
  check(sha.empty() || sha.size() == 64);
  (void)winget::parseDO(in);
  (void)winget::settingsExportOn(in);
  (void)winget::isNetErr(in);

  std::string p = winget::pickProxy(in);
  if (winget::proxyValid(p)) {
    for (char ch : p) check(static_cast<unsigned char>(ch) > 0x20 && ch != 0x7F);
    std::string m = winget::maskProxy(p);
    check(m.size() <= p.size() + 3);
  }
  if (winget::validPkgID(in)) check(in.size() <= 128 && in[0] != '-');
  return 0;
}
