// A desktop of made-up windows for the window queries of platform/desktop.h. Installed while it
// lives; a window with an empty owner path stands for one whose owner cannot be opened.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/text.h"
#include "platform/desktop.h"

namespace veltrane::testing {

struct FakeWindow {
  std::string title;
  std::string cls = "Win";
  std::string owner = R"(C:\Program Files\Ad\ad.exe)";
  int width = 600;
  int height = 400;
  uint64_t style = platform::desktop::kStyleVisible | platform::desktop::kStyleCaption;
  bool visible = true;
  bool iconic = false;
  std::u16string rawTitle;  // when set, the title exactly in UTF-16 units
  bool ownUser = true;      // false: the owner is another user's process
};

class FakeDesktop final : public platform::desktop::Source {
 public:
  FakeDesktop() { platform::desktop::Install(this); }
  ~FakeDesktop() override { platform::desktop::Install(nullptr); }

  platform::desktop::Handle Add(FakeWindow w) {
    platform::desktop::Handle h = next_++;
    order_.push_back(h);
    windows_[h] = std::move(w);
    return h;
  }
  void Remove(platform::desktop::Handle h) { windows_.erase(h); }
  // A new window under a handle that was freed, as a display hands ids out again.
  void Reuse(platform::desktop::Handle h, FakeWindow w) { windows_[h] = std::move(w); }
  void SetForeground(platform::desktop::Handle h) { fg_ = h; }
  const std::vector<platform::desktop::Handle>& closed() const { return closed_; }

  std::vector<platform::desktop::Handle> TopLevel() override {
    std::vector<platform::desktop::Handle> out;
    for (auto h : order_) {
      if (windows_.count(h)) out.push_back(h);
    }
    return out;
  }
  bool Visible(platform::desktop::Handle h) override { return get(h) && get(h)->visible; }
  bool Iconic(platform::desktop::Handle h) override { return get(h) && get(h)->iconic; }
  uint64_t Style(platform::desktop::Handle h) override { return get(h) ? get(h)->style : 0; }
  std::optional<std::u16string> Title(platform::desktop::Handle h) override {
    if (!get(h)) return std::nullopt;
    return get(h)->rawTitle.empty() ? text::ToUTF16(get(h)->title) : get(h)->rawTitle;
  }
  std::optional<std::string> Class(platform::desktop::Handle h) override {
    if (!get(h)) return std::nullopt;
    return get(h)->cls;
  }
  std::optional<platform::desktop::Rect> Bounds(platform::desktop::Handle h) override {
    if (!get(h)) return std::nullopt;
    return platform::desktop::Rect{10, 20, 10 + get(h)->width, 20 + get(h)->height};
  }
  std::optional<std::string> OwnerPath(platform::desktop::Handle h) override {
    if (!get(h) || get(h)->owner.empty()) return std::nullopt;
    return get(h)->owner;
  }
  bool OwnedByUser(platform::desktop::Handle h) override { return get(h) && get(h)->ownUser; }
  platform::desktop::Handle Foreground() override { return fg_; }
  bool Exists(platform::desktop::Handle h) override { return get(h) != nullptr; }
  bool PostClose(platform::desktop::Handle h) override {
    closed_.push_back(h);
    windows_.erase(h);
    return true;
  }

 private:
  FakeWindow* get(platform::desktop::Handle h) {
    auto it = windows_.find(h);
    return it == windows_.end() ? nullptr : &it->second;
  }
  std::map<platform::desktop::Handle, FakeWindow> windows_;
  std::vector<platform::desktop::Handle> order_;
  std::vector<platform::desktop::Handle> closed_;
  platform::desktop::Handle fg_ = 0;
  platform::desktop::Handle next_ = 0x1000;
};

}  // namespace veltrane::testing
