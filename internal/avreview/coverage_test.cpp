/*
 * Checks that pendingCount and pendingNames agree over one small table of names where they could
 * drift apart: labelled names, repeats, names in capitals or wide letters, and cached verdicts.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/avreview/llm.h"

namespace veltrane::av::review {
namespace {

std::shared_ptr<const engine::HashTable> tableOf(std::initializer_list<std::string_view> names) {
  engine::HashTableBuilder b;
  int i = 0;
  // Each entry gets its own made-up hash, the counter in 32 hex digits, so the two Plain.B entries
  // share a name but not a hash.
  for (std::string_view n : names) b.Add("m", fmt::format("{:032x}", ++i), 1, n, false);
  return b.Build();
}

// The count at start-up must be what the review would list, without the lists.
TEST(PendingCount, AgreesWithThePendingList) {
  auto t = tableOf({"Win.Adware.A", "Label (Win.Adware.A)", "Other (Win.Adware.A)", "Label (Only.Labelled)",
                    "Win.Trojan.X", "TROJAN in caps", "Ｔｒｏｊａｎ.Wide", "Cached.Name", "Label (Cached.Plain)",
                    "Cached.Plain", "Plain.B", "Plain.B", " (odd)", "Ünïcode.Name"});
  // Cached under the plain name only, so "Label (Cached.Plain)" finds its verdict through its
  // stripped form.
  verdictTable cache{{"Cached.Name", {true, ""}}, {"Cached.Plain", {false, ""}}};
  for (bool reviewMustKeep : {false, true}) {
    for (const verdictTable& c : {cache, verdictTable{}}) {
      auto list = pendingNames(t->UniqueNames(), c, reviewMustKeep);
      EXPECT_EQ(pendingCount(*t, c, reviewMustKeep), static_cast<int64_t>(list.size()))
          << "reviewMustKeep " << reviewMustKeep << ", cache of " << c.size();
    }
  }
  EXPECT_EQ(t->NameCount(), t->UniqueNames().size());
}

}  // namespace
}  // namespace veltrane::av::review
