/*
 * Plays the analysis stream handler to fake clients and checks what they receive. The handler
 * itself only fills in status, headers and w.stream; the analysis runs when the test calls that
 * stored function with a writer. One writer refuses after two writes and a second takes
 * everything, so the second shows whether the analysis outlived the first client. The received
 * text is cut back into JSON events for the checks.
 */
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/routes.h"
#include "base/json.h"
#include "base/text.h"
#include "internal/cleaner/analyze.h"
#include "internal/cleaner/scan.h"
#include "testing/fake_machine.h"

namespace veltrane::app {
namespace {

// Records what a client received; after `budget` writes the client is gone.
class FakeWriter : public StreamWriter {
 public:
  explicit FakeWriter(int budget = 1 << 30) : budget_(budget) {}
  bool Write(std::string_view b) override {
    // With a budget of 2 the writes see 2, 1 and 0, so the third is refused and requests the stop
    // that the handler polls before sending each event.
    if (budget_-- <= 0) {
      stop_.request_stop();
      return false;
    }
    out += b;
    return true;
  }
  std::stop_token StopToken() const override { return stop_.get_token(); }
  std::string out;

 private:
  int budget_;
  std::stop_source stop_;
};

std::vector<json::Value> frames(const std::string& out) {
  std::vector<json::Value> evs;
  for (const auto& f : text::Split(out, "\n\n")) {
    // Each frame ends in a blank line, so the split can leave an empty piece after the last one.
    if (f.empty()) continue;
    EXPECT_TRUE(f.starts_with("data: ")) << f;
    // Skips the six characters of "data: ".
    auto v = json::Parse(f.substr(6));
    EXPECT_TRUE(v) << f;
    if (v) evs.push_back(*v);
  }
  return evs;
}

bool sortedAllTheWay(const json::Value& v) {
  if (v.is_array()) {
    for (const auto& e : v) if (!sortedAllTheWay(e)) return false;
  }
  if (!v.is_object()) return true;
  std::string prev;
  for (auto it = v.begin(); it != v.end(); ++it) {
    // Neighbours are compared in the object's iteration order; the empty starting prev lets the
    // first key pass.
    if (it.key() < prev || !sortedAllTheWay(it.value())) return false;
    prev = it.key();
  }
  return true;
}

TEST(CleanStream, FramesAreSortedServerSentEventsAndOutliveTheClient) {
  testing::FakeMachine m;
  cleaner::invalidate();
  m.Write(R"(C:\Users\u\AppData\Local\Temp\a.bin)");
  std::filesystem::resize_file(m.Host(R"(C:\Users\u\AppData\Local\Temp\a.bin)"), 2 * 1048576);

  Request r;
  Reply w;
  handleCleanScanStream(r, w);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.Header("Content-Type"), "text/event-stream; charset=utf-8");
  EXPECT_EQ(w.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(w.Header("Connection"), "keep-alive");
  EXPECT_EQ(w.Header("X-Accel-Buffering"), "no");
  ASSERT_TRUE(w.stream);

  // The first page leaves after two events; the analysis still completes and is cached.
  FakeWriter gone(2);
  w.stream(gone);
  // Two writes make two whole frames only if each event goes out in a single Write.
  EXPECT_EQ(frames(gone.out).size(), 2u);

  FakeWriter next;
  w.stream(next);
  auto evs = frames(next.out);
  ASSERT_EQ(evs.size(), 4u) << next.out;  // a replay: mode, enum, ai, done
  EXPECT_EQ(evs[0]["type"], "mode");
  EXPECT_EQ(evs[0]["mode"], "local");
  EXPECT_EQ(evs[3]["entries"][0]["id"], "cand-1");
  for (const auto& e : evs) EXPECT_TRUE(sortedAllTheWay(e)) << e.dump();
  EXPECT_TRUE(next.out.ends_with("}\n\n"));
  cleaner::invalidate();
}

}  // namespace
}  // namespace veltrane::app
