// The review's bookkeeping: which names are protected, labelled or still pending, how verdicts
// change a signature table, the verdict cache file and the live feed.
#include <algorithm>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/clock.h"
#include "base/json_record.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/winpath.h"
#include "internal/avengine/engine.h"
#include "internal/avreview/llm.h"
#include "platform/fs.h"

namespace veltrane::av::review {

VELTRANE_JSON(ReviewItem, name, keep, label, at)

namespace {

// appendLLMCache tests this limit before it adds a line, so a write stays within 1 MiB unless one
// line alone is longer.
constexpr size_t kWriteBuf = 1 << 20;

// Searched as substrings of a lowered name, so entries here must be lower case. "keylog" matches
// "Win.Keylogger.X" that way, while "Win.Wor.X" matches nothing.
constexpr std::string_view kMalicious[] = {"trojan", "virus",   "backdoor", "worm",    "ransom",
                                           "dropper", "malware", "spyware", "stealer", "banker",
                                           "rootkit", "keylog",  "exploit", "phishing"};

// Held by appendLLMCache from building the lines to the last write, so the batches of two threads
// in this process do not mix.
Mutex llmCacheMu;

struct feedState {
  Mutex feedMu;
  std::unordered_set<std::string> inFlight GUARDED_BY(feedMu);
  std::vector<ReviewItem> recent GUARDED_BY(feedMu);  // newest first
};
// A function-local static is built on first use, and C++ makes that thread-safe, so callers need
// no set-up order.
feedState& feed() {
  static feedState f;
  return f;
}

// A label becomes part of a stored name, and hashes.tsv is split on tabs and line ends: control
// characters turn into blanks so a model cannot write lines of its own into the database.
std::string nameLabel(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  for (size_t i = 0; i < label.size();) {
    size_t n = 0;
    char32_t r = text::DecodeRune(label, i, n);
    // Nothing was decoded here: the byte is copied as it stands, because adding n == 0 to i would
    // loop forever.
    if (n == 0) {
      out += label[i++];
      continue;
    }
    // C0 controls, DEL and C1 controls each become one blank, so "a\r\nb" turns into "a", two
    // blanks and "b".
    if (r < 0x20 || (r >= 0x7f && r <= 0x9f)) {
      out += ' ';
    } else {
      out.append(label.substr(i, n));
    }
    i += n;
  }
  // Trimmed after the replacement: a label made only of control characters ends up empty, which
  // applyVerdicts takes as "no rename".
  return std::string(text::TrimSpace(out));
}

}  // namespace

std::string llmCachePath() { return winpath::Join(engine::DataDir(), "llm_cache.jsonl"); }

// True when a kMalicious word occurs anywhere in the name, in any case. This outranks the model:
// applyVerdicts and collectDrops do not drop such a name even on keep == false.
bool mustKeep(std::string_view name) {
  // Nearly every name is ASCII: folded while compared, without a lowered copy (the start-up count
  // runs this over millions of names).
  char buf[256];
  if (name.size() <= sizeof buf) {
    size_t i = 0;
    for (; i < name.size(); ++i) {
      char c = name[i];
      // Leaving early keeps i below name.size(), which sends the name to the ToLower path below.
      if (static_cast<unsigned char>(c) >= 0x80) break;
      buf[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    if (i == name.size()) {
      std::string_view lower(buf, i);
      return std::any_of(std::begin(kMalicious), std::end(kMalicious),
                         [&](std::string_view w) { return lower.find(w) != std::string_view::npos; });
    }
  }
  std::string lower = text::ToLower(name);
  return std::any_of(std::begin(kMalicious), std::end(kMalicious),
                     [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

// Returns the text inside the last " (...)" when the name ends in ")", else the name unchanged. "L
// (Adware.B)" has open = 1 and size 12, so substr(3, 8) gives "Adware.B"; "a (b) (c)" gives "c".
// The result is a view into the caller's string and must not outlive it.
std::string_view stripLabel(std::string_view name) {
  size_t open = name.rfind(" (");
  if (open == std::string_view::npos || open == 0 || !text::HasSuffix(name, ")")) return name;
  return name.substr(open + 2, name.size() - 1 - (open + 2));
}

// The name as given wins over its unlabelled form. It does not work the other way: a verdict
// stored under "L (Adware.B)" is not found for "Adware.B".
std::optional<llmVerdict> cacheLookup(const verdictTable& cache, std::string_view name) {
  std::string key(name);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  std::string_view plain = stripLabel(name);
  // Equal sizes mean there was no label to strip, so a second lookup would only repeat the first.
  if (plain.size() == name.size()) return std::nullopt;
  if (auto it = cache.find(std::string(plain)); it != cache.end()) return it->second;
  return std::nullopt;
}

// Gives the unlabelled names still to be sent, each once, in the order of first appearance.
std::vector<std::string> pendingNames(const std::vector<std::string>& names, const verdictTable& cache,
                                      bool reviewMustKeep) {
  std::vector<std::string> out;
  // Holds views into names, which stays unchanged during the loop.
  std::unordered_set<std::string_view> taken;
  for (const auto& n : names) {
    std::string_view plain = stripLabel(n);
    if (!reviewMustKeep && mustKeep(plain)) continue;
    // Asked with the full name, since a verdict may be stored under the labelled form.
    if (cacheLookup(cache, n)) continue;
    if (!taken.insert(plain).second) continue;
    out.emplace_back(plain);
  }
  return out;
}

// Gives the number pendingNames would yield for the table, without copying names. With "n", "L
// (n)" and "m" and an empty cache, the first pass collects {n}; the second skips "n" and adds "m",
// giving 2.
int64_t pendingCount(const engine::HashTable& sigs, const verdictTable& cache, bool reviewMustKeep) {
  auto pending = [&](std::string_view name, std::string_view plain) {
    if (!reviewMustKeep && mustKeep(plain)) return false;
    // The empty test comes first because cacheLookup builds a string key for each name.
    return cache.empty() || !cacheLookup(cache, name);
  };
  auto labelled = [](std::string_view name, std::string_view plain) { return plain.size() != name.size(); };
  // Plain names are distinct but for labelled ones, which are few: only theirs are kept in a set.
  std::unordered_set<std::string_view> fromLabelled;
  sigs.ForEachName([&](std::string_view name) {
    std::string_view plain = stripLabel(name);
    if (labelled(name, plain) && pending(name, plain)) fromLabelled.insert(plain);
  });
  auto n = static_cast<int64_t>(fromLabelled.size());
  sigs.ForEachName([&](std::string_view name) {
    if (!labelled(name, stripLabel(name)) && pending(name, name) && !fromLabelled.contains(name)) ++n;
  });
  return n;
}

// Builds a new table and leaves sigs as it is. Entries without a verdict are carried over under
// their old name.
appliedVerdicts applyVerdicts(const engine::HashTable& sigs, const verdictTable& verdicts) {
  // Names are interned in the table, so one decision per distinct name serves all its entries.
  struct decision {
    bool drop = false;
    std::optional<std::string> rename;
  };
  // Keyed by the address of the characters, not by their content, which holds only while equal
  // names share storage as described above.
  std::unordered_map<const char*, decision> decided;
  auto decide = [&](std::string_view name) -> const decision& {
    auto [it, fresh] = decided.try_emplace(name.data());
    if (!fresh) return it->second;
    auto v = cacheLookup(verdicts, name);
    // A default decision stays in the map: neither drop nor rename.
    if (!v) return it->second;
    std::string_view plain = stripLabel(name);
    if (!v->keep) {
      it->second.drop = !mustKeep(plain);
      return it->second;
    }
    std::string label = nameLabel(v->label);
    // A name that already carries this label is left alone, so applying the same verdicts twice
    // does not nest labels. A different label replaces the old one, because the new name is built
    // from plain.
    if (!label.empty() && !text::HasPrefix(name, label + " (")) {
      it->second.rename = label + " (" + std::string(plain) + ")";
    }
    return it->second;
  };

  engine::HashTableBuilder b;
  appliedVerdicts out;
  sigs.ForEach([&](std::string_view key, const engine::hashSigView& sig) {
    const decision& d = decide(sig.Name);
    if (d.drop) {
      // Counts table entries, not names: one dropped name with two hashes adds 2.
      out.dropped++;
      return;
    }
    std::string_view name = d.rename ? std::string_view(*d.rename) : sig.Name;
    // Keys look like "m:<hash>" and are split at the first colon; one without a colon goes in
    // whole.
    size_t colon = key.find(':');
    if (colon == std::string_view::npos) {
      b.AddKey(key, engine::hashSig{sig.Size, std::string(name), sig.Max});
    } else {
      b.Add(key.substr(0, colon), key.substr(colon + 1), sig.Size, name, sig.Max);
    }
  });
  out.table = b.Build();
  return out;
}

std::vector<std::string> collectDrops(const verdictTable& verdicts) {
  std::vector<std::string> out;
  for (const auto& [name, v] : verdicts) {
    if (!v.keep && !mustKeep(name)) out.push_back(name);
  }
  // Sorted so the result does not depend on the iteration order of verdictTable.
  std::sort(out.begin(), out.end());
  return out;
}

// Later lines replace earlier ones for the same name, so appending a new verdict is enough to
// update it. Lines that do not decode are skipped, and a read error leaves what was collected up
// to then.
verdictTable loadLLMCache() {
  verdictTable out;
  (void)engine::ReadLines(llmCachePath(), [&](std::string_view line) {
    if (auto l = decodeLLMCacheLine(line)) out.insert_or_assign(std::move(l->first), std::move(l->second));
  });
  return out;
}

// Writes one line for each entry of names that has a verdict, in the order of names and with one
// shared timestamp. Verdicts not listed in names are left out, and an empty table touches no file.
Status appendLLMCache(const verdictTable& verdicts, const std::vector<std::string>& names, std::string_view channel) {
  if (verdicts.empty()) return Ok();
  MutexLock lk(llmCacheMu);
  std::string path = llmCachePath();
  int64_t ts = clock::Now().Unix();
  std::string buf;
  // Only whole lines go into one write, so a reader never sees half a line from us.
  auto flush = [&]() -> Status {
    if (buf.empty()) return Ok();
    Status s = platform::fs::AppendFile(path, buf, 0600);
    buf.clear();
    return s;
  };
  for (const auto& n : names) {
    auto it = verdicts.find(n);
    if (it == verdicts.end()) continue;
    auto line = json::Encode(llmCacheLine{n, it->second.keep, it->second.label, std::string(channel), ts});
    if (!line) return Fail(line.error());
    // The 1 is for the line end. Flushing before the line is added puts the cut between two lines.
    if (buf.size() + line->size() + 1 > kWriteBuf) {
      if (Status s = flush(); !s) return s;
    }
    buf += *line;
    buf += '\n';
  }
  return flush();
}

// Each call needs a matching endBatch, or the names stay shown as in flight.
void beginBatch(const std::vector<std::string>& chunk) {
  auto& f = feed();
  MutexLock lk(f.feedMu);
  f.inFlight.insert(chunk.begin(), chunk.end());
}

void endBatch(const std::vector<std::string>& chunk) {
  auto& f = feed();
  MutexLock lk(f.feedMu);
  for (const auto& n : chunk) f.inFlight.erase(n);
  if (f.inFlight.empty()) f.inFlight = {};  // give back the buckets a big chunk grew
}

void pushReviewResult(const std::vector<std::string>& chunk, const verdictTable& verdicts) {
  Time now = clock::Now();
  auto& f = feed();
  MutexLock lk(f.feedMu);
  std::vector<ReviewItem> fresh;
  // Walked backwards so the last name of the chunk comes first: {"a", "gone", "b"} without a
  // verdict for "gone" gives b, a.
  for (auto n = chunk.rbegin(); n != chunk.rend(); ++n) {
    auto it = verdicts.find(*n);
    if (it != verdicts.end()) fresh.push_back(ReviewItem{*n, it->second.keep, it->second.label, now});
  }
  f.recent.insert(f.recent.begin(), fresh.begin(), fresh.end());
  // New items went in at the front, so the cut removes the oldest.
  if (f.recent.size() > reviewFeedMax) f.recent.resize(reviewFeedMax);
}

// Both lists are copied under one lock and so belong to the same moment. The in-flight names come
// from a hash set, in no particular order.
reviewFeedSnapshot ReviewFeed() {
  auto& f = feed();
  MutexLock lk(f.feedMu);
  return {std::vector<std::string>(f.inFlight.begin(), f.inFlight.end()), f.recent};
}

void resetReviewFeedForTest() {
  auto& f = feed();
  MutexLock lk(f.feedMu);
  f.inFlight = {};
  f.recent.clear();
}

}  // namespace veltrane::av::review
