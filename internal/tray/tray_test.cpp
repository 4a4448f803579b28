#include "internal/tray/tray.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace veltrane::tray {
namespace {

using platform::window::Point;
using platform::window::Rect;

// A window on a fake screen whose pointer follows a script of positions, one per read, with the
// left button held until the script runs out.
struct fakeWindow : platform::window::Window {
  std::mutex mu;
  Rect rect{100, 100, 1120, 800};
  Rect restored{100, 100, 1120, 800};
  bool visible = true, maximized = false, grabbed = false;
  std::vector<Point> pointer;
  size_t next = 0;
  std::vector<std::string> calls;

  void Hide() override { std::lock_guard l(mu); visible = false; calls.push_back("hide"); }
  void Show(bool max) override {
    std::lock_guard l(mu);
    visible = true;
    if (max) setMax();
    calls.push_back(max ? "show max" : "show");
  }
  bool IsMaximized() override { std::lock_guard l(mu); return maximized; }
  void Maximize() override { std::lock_guard l(mu); setMax(); }
  void Restore() override {
    std::lock_guard l(mu);
    if (maximized) rect = restored;
    maximized = false;
  }
  std::optional<Rect> Bounds() override { std::lock_guard l(mu); return rect; }
  void Move(int x, int y) override {
    std::lock_guard l(mu);
    // The screen keeps the window's top on it, as a window manager does.
    rect.x = x;
    rect.y = y < 0 ? 0 : y;
  }
  std::optional<Point> Cursor() override {
    std::lock_guard l(mu);
    if (pointer.empty()) return std::nullopt;
    return pointer[std::min(next, pointer.size() - 1)];
  }
  bool LeftButtonDown() override {
    std::lock_guard l(mu);
    return ++next < pointer.size();
  }
  void GrabPointer() override { std::lock_guard l(mu); grabbed = true; }
  void ReleasePointer() override { std::lock_guard l(mu); grabbed = false; }

  void setMax() {
    if (!maximized) restored = rect;
    maximized = true;
    rect = {0, 0, 1920, 1080};
  }
};

struct TrayTest : testing::Test {
  fakeWindow win;
  void SetUp() override {
    SetDragZone(0, 0);
    Attach(&win);
  }
  void TearDown() override {
    for (int i = 0; i < 5000 && Dragging(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Attach(nullptr);
  }
  void waitDrag() {
    for (int i = 0; i < 5000 && Dragging(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_FALSE(Dragging());
  }
};

TEST(MinTrackSize, ScalesWithTheDisplayAndNeverShrinksBelowTheBase) {
  struct {
    double scale;
    int w, h;
  } cases[] = {{1.0, 920, 640}, {1.25, 1150, 800}, {1.5, 1380, 960}, {0.5, 920, 640}, {0, 920, 640}};
  for (auto c : cases) {
    auto m = MinTrackSize(c.scale);
    EXPECT_EQ(m.x, c.w) << c.scale;
    EXPECT_EQ(m.y, c.h) << c.scale;
  }
  EXPECT_EQ(ScaleForDpi(144), 1.5);
  EXPECT_EQ(ScaleForDpi(120), 1.25);
  EXPECT_EQ(ScaleForDpi(72), 1.0);
  EXPECT_EQ(ScaleForDpi(0), 1.0);
}

TEST_F(TrayTest, CaptionBandFollowsTheZoneAndTheScale) {
  SetDragZone(0, -3);
  EXPECT_EQ(Zone().BarH, 48);
  EXPECT_EQ(Zone().NoDragLeft, 820);
  struct {
    int x, y;
    double scale;
    bool in;
  } cases[] = {
      {10, 0, 1.0, true},   {10, 47, 1.0, true}, {10, 48, 1.0, false}, {819, 10, 1.0, true},
      {820, 10, 1.0, false},  // over the page's buttons
      {10, -1, 1.0, false}, {10, 71, 1.5, true}, {10, 72, 1.5, false}, {1229, 10, 1.5, true},
  };
  for (auto c : cases) EXPECT_EQ(InCaption(c.x, c.y, c.scale), c.in) << c.x << "," << c.y << "@" << c.scale;
  SetDragZone(30, 500);
  EXPECT_FALSE(InCaption(10, 30, 1.0));
  EXPECT_FALSE(InCaption(500, 10, 1.0));
}

TEST_F(TrayTest, HidingRemembersMaximisedAndShowingBringsItBack) {
  EXPECT_TRUE(ToggleMaximize());
  HideToTray();
  EXPECT_FALSE(win.visible);
  win.maximized = false;  // hidden windows may lose the state; the tray remembers it
  ShowFromTray();
  EXPECT_TRUE(win.visible);
  EXPECT_TRUE(win.maximized);
  EXPECT_FALSE(ToggleMaximize());
  EXPECT_FALSE(IsMaximized());
  HideToTray();
  ShowFromTray();
  EXPECT_EQ(win.calls.back(), "show");
}

TEST_F(TrayTest, WithoutAWindowEverythingIsANoOp) {
  Attach(nullptr);
  HideToTray();
  ShowFromTray();
  StartDrag();
  EXPECT_FALSE(ToggleMaximize());
  EXPECT_FALSE(IsMaximized());
  EXPECT_FALSE(Dragging());
  EXPECT_TRUE(win.visible);
  EXPECT_TRUE(win.calls.empty());
}

TEST_F(TrayTest, DragMovesTheWindowByThePointersTravel) {
  win.pointer = {{200, 110}, {210, 115}, {260, 150}};
  StartDrag();
  StartDrag();  // a second one while the first runs does nothing
  waitDrag();
  EXPECT_EQ(win.rect.x, 160);
  EXPECT_EQ(win.rect.y, 140);
  EXPECT_FALSE(win.grabbed);
}

TEST_F(TrayTest, DraggingAMaximisedWindowRestoresItUnderThePointer) {
  win.Maximize();
  // The pointer starts 10 pixels from the screen's top: the window cannot go 14 above it, so the
  // start point shifts with it and the window follows the pointer from there.
  win.pointer = {{700, 10}, {700, 10}, {750, 60}};
  StartDrag();
  waitDrag();
  EXPECT_FALSE(win.maximized);
  EXPECT_EQ(win.rect.width, 1120);
  EXPECT_EQ(win.rect.x, 700 - 560 + 50);
  EXPECT_EQ(win.rect.y, 60 - 24);
}

TEST_F(TrayTest, NoPointerNoDrag) {
  StartDrag();
  waitDrag();
  EXPECT_EQ(win.rect.x, 100);
  EXPECT_EQ(win.rect.y, 100);
}

}  // namespace
}  // namespace veltrane::tray
