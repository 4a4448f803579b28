// Every stored file that holds the user's data, damaged between runs the ways disks and editors
// damage files: the route still answers 200 with what could be read and a "damaged" notice that
// names the kept copy, no record is lost (listed, or in the kept copy byte for byte), and a change
// after the damage keeps what was read.
#include <cstdlib>
#include <functional>
#include <iostream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "app/route_test_util.h"
#include "base/text.h"
#include "base/winpath.h"
#include "internal/av/test_engine.h"
#include "internal/avengine/own.h"
#include "internal/avengine/rules.h"
#include "internal/paths/paths.h"
#include "internal/secure/secure.h"
#include "platform/exec.h"
#include "platform/registry.h"

namespace veltrane::app {
namespace {

using testutil::Parsed;
using testutil::ThroughTable;
namespace fs = platform::fs;

// Puts a carriage return before each newline, so input must use bare "\n", as dump(2) and the
// tab-separated lines here do; text that already had "\r\n" would come out as "\r\r\n".
std::string crlf(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Writes the little-endian mark FF FE, then each UTF-16 code unit low byte first. A character
// above U+FFFF comes out as its two surrogates, four bytes. Most ASCII text gains a zero byte per
// character, so the result must be handled as a sized string and not as a C string.
std::string utf16(const std::string& s) {
  std::string out = "\xFF\xFE";
  for (char16_t c : text::ToUTF16(crlf(s))) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

// A stretch in the middle of one record overwritten, as a bad sector or a stray write leaves it.
std::string garbage(const std::string& s) {
  std::string out = s;
  // The length 6 is passed twice: six bytes are overwritten with six, so the file keeps its size
  // and the bytes on either side stay as they were. FF and FE cannot occur in UTF-8, and the stray
  // quote and brackets also upset a JSON parser that gets past them. The position is at most
  // s.size(), so replace does not throw even on an empty string.
  out.replace(s.size() / 2, 6, "\xFF\"\x01{]\xFE", 6);
  return out;
}

// One way of damaging a file. bytes gets both forms from Store::setup and returns what to write;
// the kinds that work on the sound file ignore the second argument, and "wrong JSON types" ignores
// the first.
struct Kind {
  const char* name;
  std::function<std::string(const std::string& sound, const std::string& wrongTypes)> bytes;
  // Picks the expectations: true means a notice must appear, false means the file is only encoded
  // differently and must read back in full with no notice and no copy.
  bool damages;
};

const Kind kKinds[] = {
    // Cut halfway into the last line: a record that is only partly there.
    {"truncated",
     [](const std::string& s, const std::string&) {
       // Trailing newlines are skipped first, so the cut falls in the last line that has text. For
       // "a\nbcdef\n", end is 6, start is 2 and half of the five characters is 2, leaving "a\nbc".
       // For a list from dump(2) the last line is the lone "]": half of 1 is 0, so just the
       // closing bracket goes and the records before it stay whole.
       size_t end = s.find_last_not_of('\n');
       size_t start = s.rfind('\n', end);
       start = start == std::string::npos ? 0 : start + 1;
       return s.substr(0, start + (end + 1 - start) / 2);
     },
     true},
    {"garbage", [](const std::string& s, const std::string&) { return garbage(s); }, true},
    {"UTF-16+BOM+CRLF", [](const std::string& s, const std::string&) { return utf16(s); }, false},
    {"BOM+CRLF", [](const std::string& s, const std::string&) { return "\xEF\xBB\xBF" + crlf(s); }, false},
    {"wrong JSON types", [](const std::string&, const std::string& w) { return w; }, true},
};

// One stored file and how to judge it from outside: records and damaged look at the parsed reply
// of route, so the test compares what a user is shown and not the engine's inner state.
struct Store {
  std::string file;   // a Windows path
  std::string route;  // what reads it
  // Writes what the store needs besides the file; returns the sound file and one with a record
  // of the wrong JSON types ("" when the file is no JSON).
  std::function<std::pair<std::string, std::string>()> setup;
  std::function<void()> reload;  // stores read once at start
  // Counts the user's records in the reply. It is called on the sound and on the damaged file, and
  // only the two results are compared, so it must leave out entries that do not come from this
  // file.
  std::function<size_t(const nlohmann::json&)> records;
  std::function<std::string(const nlohmann::json&)> damaged;
  bool keptAside = true;  // false: a file the system only reads, left where the user keeps it
};

// Some routes answer with a bare array when there is nothing to report, and value() throws on
// anything but an object, hence the check. An empty result means no notice.
std::string notice(const nlohmann::json& j) { return j.is_object() ? j.value("damaged", "") : ""; }

class StoredDamage : public av::FullEngineTest {
 protected:
  StoredDamage() {
    // The activity log, uninstall watch, start-up backup and token are placed under this
    // directory; the engine's own files are under C:\eng.
    m_.SetEnv("VELTRANE_HOME", R"(C:\h)");
    clk_.SetAutoAdvance(true);
  }

  // The kept copies beside file.
  std::vector<std::string> copies(const std::string& file) {
    std::vector<std::string> out;
    std::string prefix = winpath::Base(file) + ".damaged-";
    // A directory that cannot be listed counts as one without copies. For index.json the names
    // looked for start with "index.json.damaged-".
    for (const auto& e : fs::List(winpath::Dir(file)).value_or(std::vector<fs::Info>{})) {
      if (e.name.starts_with(prefix)) out.push_back(winpath::Join(winpath::Dir(file), e.name));
    }
    return out;
  }
  // Removes the copies as well as the file, because the tests expect exactly one copy per case and
  // one left from the case before would make it two. Results are ignored since the file may not
  // exist yet.
  void clear(const std::string& file) {
    for (const auto& c : copies(file)) (void)fs::Remove(c);
    (void)fs::Remove(file);
  }
};

// Runs each store through each kind of damage: write the sound file and count its records through
// the route, overwrite it with the damaged bytes, then ask again and compare count, notice and
// kept copies. A new store needs just an entry in the table, a new kind just one in kKinds.
TEST_F(StoredDamage, EachStoreAnswersWithWhatItReadNamesTheCopyAndLosesNothing) {
  // Every command gets exit code 0 and an empty JSON list for as long as hook is in scope, so the
  // replies do not depend on the machine running the test.
  platform::exec::ScopedHook hook([](const platform::exec::Command&) -> std::optional<platform::exec::HookReply> {
    return platform::exec::HookReply{.out = {.exitCode = 0, .out = "[]"}};
  });
  const std::string qdir = R"(C:\eng\quarantine)";
  std::vector<Store> stores = {
      {qdir + R"(\index.json)", "/api/av/quarantine",
       [&] {
         nlohmann::json list = nlohmann::json::array();
         for (int i = 1; i <= 3; i++) {
           std::string id = fmt::format("q170000000000{}", i);
           // The stored file has to exist beside the index, because the quarantine is expected to
           // show all three items even when a record in the index is lost.
           m_.Write(qdir + "\\" + id + ".bin", "stored " + id);
           list.push_back({{"id", id}, {"name", fmt::format("f{}.exe", i)}, {"original", fmt::format(R"(C:\d\f{}.exe)", i)},
                           {"size", 17}, {"level", "malware"}, {"time", "2024-05-01T12:00:00Z"}, {"store", id + ".bin"}});
         }
         // The sound text is taken before the list is changed. The next line then spoils one field
         // in the same list, so the two texts differ in that record alone.
         std::string sound = list.dump(2);
         list[1]["size"] = "big";
         return std::pair{sound, list.dump(2)};
       },
       nullptr, [](const nlohmann::json& j) { return j["items"].size(); }, notice},
      {R"(C:\eng\allow.json)", "/api/av/allow",
       [&] {
         nlohmann::json list = nlohmann::json::array();
         for (int i = 1; i <= 3; i++) {
           list.push_back({{"path", fmt::format(R"(C:\tools\t{})", i)}, {"note", "自己的"}, {"dir", true}, {"time", "2024-05-01T12:00:00Z"}});
         }
         std::string sound = list.dump(2);
         list[2]["dir"] = "yes";
         return std::pair{sound, list.dump(2)};
       },
       nullptr, [](const nlohmann::json& j) { return j["items"].size(); }, notice},
      {R"(C:\eng\own_hashes.tsv)", "/api/av/db/own?limit=0",
       [] {
         std::string sound;
         // The digit at index i, repeated 64 times, gives each line its own digest, so no two
         // lines can be taken for the same signature.
         for (int i = 1; i <= 5; i++) sound += fmt::format("s\t{}\t{}\tTrojan.Own{}\t1714564800\tmanual\thigh\n", std::string(64, "0123456789"[i]), i, i);
         // This store is no JSON, so the second text is empty and the loop skips the "wrong JSON
         // types" kind for it.
         return std::pair{sound, std::string()};
       },
       [] { av::engine::loadOwnDB(); }, [](const nlohmann::json& j) { return j["ownCount"].get<size_t>(); }, notice},
      {R"(C:\eng\rules.json)", "/api/av/status",
       [] {
         // The status route gives one total for all rules, so the records function below subtracts
         // the built-in ones. The subtraction is unsigned: a total below the built-in count would
         // wrap to a huge number.
         nlohmann::json list = nlohmann::json::array();
         for (int i = 1; i <= 3; i++) list.push_back({{"id", fmt::format("u{}", i)}, {"name", "自定义"}, {"value", fmt::format("mark-{}", i)}, {"score", 50}});
         std::string sound = list.dump(2);
         list[0]["score"] = "50";
         return std::pair{sound, list.dump(2)};
       },
       [] { av::engine::loadRules(); },
       [](const nlohmann::json& j) { return j["rules"].get<size_t>() - av::engine::builtinRules().size(); }, notice,
       false},
      {R"(C:\eng\scan_history.jsonl)", "/api/av/history?n=300",
       [] {
         std::string sound, wrong;
         for (int i = 1; i <= 3; i++) {
           // Doubled braces are fmt's escape for a single one. The spoiled line two below is not
           // formatted and so has single braces.
           std::string line = fmt::format(R"({{"time":"2024-05-0{}T12:00:00Z","mode":"quick","scanned":{},"result":"无威胁"}})", i, i);
           sound += line + "\n";
           wrong += (i == 2 ? R"({"time":"2024-05-02T12:00:00Z","mode":"quick","scanned":"two","result":"无威胁"})" : line) + "\n";
         }
         return std::pair{sound, wrong};
       },
       nullptr, [](const nlohmann::json& j) { return j["items"].size(); }, notice},
      {R"(C:\h\activity.jsonl)", "/api/tools/logs?n=0",
       [] {
         std::string sound, wrong;
         for (int i = 1; i <= 3; i++) {
           std::string line = fmt::format(R"({{"time":"2024-05-01 12:00:0{}","kind":"扫描","text":"第 {} 次"}})", i, i);
           sound += line + "\n";
           wrong += (i == 2 ? R"({"time":"2024-05-01 12:00:02","kind":["扫描"],"text":"第 2 次"})" : line) + "\n";
         }
         return std::pair{sound, wrong};
       },
       nullptr, [](const nlohmann::json& j) { return j["items"].is_null() ? 0 : j["items"].size(); }, notice},
      {R"(C:\h\uninstall-watch.json)", "/api/software/leftovers",
       [&] {
         nlohmann::json list = nlohmann::json::array();
         for (int i = 1; i <= 3; i++) {
           std::string dir = fmt::format(R"(C:\apps\App{})", i);
           // Puts a file in the recorded directory so that there is something left over at that
           // location.
           m_.Write(dir + R"(\left.dat)", "left");
           list.push_back({{"id", fmt::format("HKCU|App{}", i)}, {"name", fmt::format("App{}", i)}, {"location", dir}, {"at", 1714564800}});
         }
         std::string sound = list.dump(2);
         list[1]["at"] = "soon";
         return std::pair{sound, list.dump(2)};
       },
       nullptr, [](const nlohmann::json& j) { return (j.is_array() ? j : j["items"]).size(); }, notice},
      {R"(C:\h\startup-backup.json)", "/api/startup",
       [] {
         nlohmann::json list = nlohmann::json::array();
         for (int i = 1; i <= 3; i++) {
           list.push_back({{"scope", "HKCU"}, {"name", fmt::format("Tool{}", i)}, {"command", fmt::format(R"(C:\t\t{}.exe -q)", i)},
                           {"filePath", ""}, {"disabledAt", "2024-05-01 12:00:00"}});
         }
         std::string sound = list.dump(2);
         list[1]["disabledAt"] = 20240501;
         return std::pair{sound, list.dump(2)};
       },
       nullptr,
       [](const nlohmann::json& j) {
         // The reply is either a bare array or an object with items. Both branches are const
         // references, so nothing is copied.
         const nlohmann::json& items = j.is_array() ? j : j["items"];
         // The start-up list can also hold entries that are switched on and do not come from the
         // backup, so only the disabled ones are counted.
         return static_cast<size_t>(std::count_if(items.begin(), items.end(), [](const auto& i) { return !i["enabled"].template get<bool>(); }));
       },
       notice},
  };
  // Setting the variable prints one table row per case; the checks are the same with or without
  // it.
  const bool print = std::getenv("VELTRANE_DAMAGE_TABLE") != nullptr;
  for (const Store& st : stores) {
    for (const Kind& k : kKinds) {
      // Clearing comes before setup, so each case starts with no copies and with freshly written
      // side files.
      clear(st.file);
      auto [sound, wrong] = st.setup();
      if (std::string_view(k.name) == "wrong JSON types" && wrong.empty()) continue;
      const std::string where = st.file + " " + k.name;
      m_.Write(st.file, sound);
      if (st.reload) st.reload();
      // The expected count is what the route itself reports for the sound file, not a number fixed
      // in the table.
      const size_t before = st.records(Parsed(ThroughTable("GET", st.route)));
      const std::string bytes = k.bytes(sound, wrong);
      m_.Write(st.file, bytes);
      // A store that is held in memory would go on serving the sound records without this second
      // reload, and the damage would go unnoticed by the test.
      if (st.reload) st.reload();

      Reply w = ThroughTable("GET", st.route);
      EXPECT_EQ(w.status, 200) << where << ": " << w.body;
      nlohmann::json j = Parsed(w);
      const size_t after = st.records(j);
      auto kept = copies(st.file);
      if (k.damages && !st.keptAside) {
        EXPECT_TRUE(kept.empty()) << where;
        EXPECT_EQ(read(st.file), bytes) << where << ": the file stays as the user left it";
        EXPECT_THAT(st.damaged(j), ::testing::HasSubstr(st.file)) << where << ": " << w.body;
        // At most one record may be lost. Written as a sum because both are unsigned: with 5
        // before, 4 after passes and 3 fails.
        EXPECT_GE(after + 1, before) << where;
      } else if (k.damages) {
        // A fatal check, since kept[0] is read next. It ends the whole test, so the stores and
        // kinds after it are not run.
        ASSERT_EQ(kept.size(), 1u) << where;
        EXPECT_EQ(read(kept[0]), bytes) << where << ": the kept copy is the file as it was";
        EXPECT_THAT(st.damaged(j), ::testing::HasSubstr(winpath::Base(kept[0]))) << where << ": " << w.body;
        // A cut or garbled record is only in the copy; the quarantine lists its stored file.
        EXPECT_GE(after + 1, before) << where;
        if (st.route == "/api/av/quarantine") {
          EXPECT_EQ(after, before) << where;
        }
        // The next look says the same, and the records read are in the file again.
        nlohmann::json again = Parsed(ThroughTable("GET", st.route));
        EXPECT_EQ(st.damaged(again), st.damaged(j)) << where;
        // Makes the count below come from the file on disk and not from what the first look left
        // in memory.
        if (st.reload) st.reload();
        EXPECT_EQ(st.records(Parsed(ThroughTable("GET", st.route))), after) << where;
      } else {
        // A file that was only re-encoded must be read without loss, so a copy or a notice here
        // would be a false alarm.
        EXPECT_TRUE(kept.empty()) << where;
        EXPECT_EQ(st.damaged(j), "") << where;
        EXPECT_EQ(after, before) << where;
      }
      if (print) {
        std::cout << fmt::format("| {} | {} | {} | {} | {}/{} | {} |\n", winpath::Base(st.file), k.name, w.status,
                                 st.damaged(j).empty() ? "—" : "`damaged`", after, before,
                                 kept.empty() ? (k.damages ? "(in place, read only)" : "—") : winpath::Base(kept[0]));
      }
      // Loads once more with the file gone, so that signatures or rules from this case are not
      // still in memory when the next store is tested.
      if (st.reload) {
        clear(st.file);
        st.reload();
      }
    }
  }
}

// The faults as they were met: an editor's UTF-16 own store read as empty and the next add saved
// over it; a damaged start-up backup hid every disabled item and blocked switching them back on.
TEST_F(StoredDamage, AChangeAfterDamageKeepsWhatWasRead) {
  platform::exec::ScopedHook hook([](const platform::exec::Command&) -> std::optional<platform::exec::HookReply> {
    return platform::exec::HookReply{.out = {.exitCode = 0, .out = "[]"}};
  });
  std::string own;
  for (int i = 1; i <= 5; i++) own += fmt::format("s\t{}\t1\tOwn{}\t1714564800\tmanual\thigh\n", std::string(64, "0123456789"[i]), i);
  m_.Write(R"(C:\eng\own_hashes.tsv)", utf16(own));
  av::engine::loadOwnDB();
  // The digest of 64 "a" differs from the five made of digits, so it adds an entry: 5 read from
  // the UTF-16 file plus 1 makes 6.
  ASSERT_TRUE(av::engine::AddOwnSignature("", std::string(64, 'a'), 1, "new"));
  EXPECT_EQ(av::engine::OwnCount(), 6);
  std::string flipped = own;
  // Index 0 is "s", 1 the tab and 2 the first digit, so this is the second digit of the digest:
  // 0x31 ^ 0x40 is 0x71, "q". Length and tabs are unchanged, so the line can be told as bad only
  // by the character not being hexadecimal.
  flipped[3] ^= 0x40;  // one bit of the first digest: "1" becomes "q"
  m_.Write(R"(C:\eng\own_hashes.tsv)", flipped);
  av::engine::loadOwnDB();
  ASSERT_TRUE(av::engine::AddOwnSignature("", std::string(64, 'a'), 1, "new"));
  EXPECT_EQ(av::engine::OwnCount(), 5) << "the bad line dropped, four kept and one added";
  // Read back from disk, as the count in memory could be right while the save had lost lines. One
  // newline per entry gives 5.
  std::string saved = read(R"(C:\eng\own_hashes.tsv)");
  EXPECT_EQ(std::count(saved.begin(), saved.end(), '\n'), 5) << saved;

  // The second record stops inside its command string, after its name. That is why the notice can
  // still be expected to say "Cut".
  m_.Write(R"(C:\h\startup-backup.json)",
           R"([{"scope":"HKCU","name":"Tool","command":"C:\\t.exe -q","filePath":"","disabledAt":""},)"
           R"({"scope":"HKCU","name":"Cut","command":"C:\\c.ex)");
  nlohmann::json j = Parsed(ThroughTable("GET", "/api/startup"));
  // A bare array would mean no notice, and looking up "damaged" in an array throws, so the test
  // stops here with the reply in the message.
  ASSERT_TRUE(j.is_object()) << j.dump();
  EXPECT_THAT(j["damaged"].get<std::string>(), ::testing::HasSubstr("Cut"));
  ASSERT_EQ(j["items"].size(), 1u);
  // Tool's record was whole, so switching it back on has to work even though its neighbour in the
  // same file was lost.
  Reply w = ThroughTable("POST", "/api/startup/toggle", R"({"scope":"HKCU","name":"Tool","enabled":true})");
  EXPECT_EQ(w.status, 200) << w.body;
}

// A record with one field of the wrong JSON type is unreadable, not a record with that field
// empty: the notice names it, the others are served, and an act on it is refused in words (a
// switched-off start-up value once went back into the hive as an empty command).
TEST_F(StoredDamage, AWrongTypedRecordIsNamedNeverServedAndItsActRefused) {
  platform::exec::ScopedHook hook([](const platform::exec::Command&) -> std::optional<platform::exec::HookReply> {
    return platform::exec::HookReply{.out = {.exitCode = 0, .out = "[]"}};
  });
  const std::string qdir = R"(C:\eng\quarantine)";
  // Returns a copy, so the result stays valid in the range-for below, which keeps the temporary
  // alive for the loop.
  auto items = [](const nlohmann::json& j) { return j.is_array() ? j : j["items"]; };
  struct ListFile {
    std::string file, route;
    std::function<nlohmann::json(int i)> record;  // record 1..3; the second is damaged
    std::string key, stringField, otherField;     // the notice names the key; otherField holds no string
    // Empty for the quarantine, where the damaged item is still listed from its stored file; the
    // checks then match rows by id and expect three of them instead of two.
    std::string keyOfServed;                      // the served rows' field that shows the key
    std::string actRoute;
    // Gets the second record as it was before the damage, so the request names the item just as a
    // client that had seen it would.
    std::function<std::string(const nlohmann::json& damaged)> actBody;
    std::string refusal;
  };
  const std::vector<ListFile> files = {
      {R"(C:\h\startup-backup.json)", "/api/startup",
       [](int i) {
         return nlohmann::json{{"scope", "HKCU"}, {"name", fmt::format("Tool{}", i)}, {"command", fmt::format(R"(C:\t\t{}.exe)", i)},
                               {"disabledAt", "2024-05-01 12:00:00"}};
       },
       "name", "command", "", "name", "/api/startup/toggle",
       [](const nlohmann::json& d) { return nlohmann::json{{"scope", "HKCU"}, {"name", d["name"]}, {"enabled", true}}.dump(); },
       "这条记录已损坏，缺少原命令，没有恢复"},
      {R"(C:\eng\allow.json)", "/api/av/allow",
       [](int i) {
         return nlohmann::json{{"path", fmt::format(R"(C:\tools\t{})", i)}, {"note", "自己的"}, {"dir", true}, {"time", "2024-05-01T12:00:00Z"}};
       },
       "path", "note", "dir", "path", "/api/av/allow/remove",
       [](const nlohmann::json& d) { return nlohmann::json{{"path", d["path"]}}.dump(); }, "这条记录已损坏，只留在副本里，没有移除"},
      {qdir + R"(\index.json)", "/api/av/quarantine",
       [&](int i) {
         std::string id = fmt::format("q170000000000{}", i);
         m_.Write(qdir + "\\" + id + ".bin", "stored " + id);
         return nlohmann::json{{"id", id}, {"name", fmt::format("f{}.exe", i)}, {"original", fmt::format(R"(C:\d\f{}.exe)", i)},
                               {"size", 17}, {"level", "malware"}, {"time", "2024-05-01T12:00:00Z"}, {"store", id + ".bin"}};
       },
       "name", "original", "size", "", "/api/av/quarantine/restore",
       [](const nlohmann::json& d) { return nlohmann::json{{"id", d["id"]}}.dump(); }, "这条隔离记录没有原位置，无法还原"},
      {R"(C:\h\uninstall-watch.json)", "/api/software/leftovers",
       [&](int i) {
         std::string dir = fmt::format(R"(C:\apps\App{})", i);
         m_.Write(dir + R"(\left.dat)", "left");
         return nlohmann::json{{"id", fmt::format("HKCU|App{}", i)}, {"name", fmt::format("App{}", i)}, {"location", dir}, {"at", 1714564800}};
       },
       "name", "location", "at", "name", "/api/software/leftovers/remove",
       [](const nlohmann::json& d) { return nlohmann::json{{"id", d["id"]}}.dump(); }, "这条记录已损坏，缺少残留位置，没有清理"},
  };
  struct Wrong {
    const char* name;
    bool onString;  // the string field, or the one that holds no string
    nlohmann::json value;
  };
  // The first two go into stringField and the last into otherField. The start-up backup has no
  // otherField, so it runs two cases and the other files three each.
  const Wrong wrongs[] = {
      {"number for string", true, 7}, {"list for string", true, nlohmann::json::array({"x"})}, {"string for number", false, "big"}};
  for (const ListFile& f : files) {
    for (const Wrong& wr : wrongs) {
      const std::string field = wr.onString ? f.stringField : f.otherField;
      if (field.empty()) continue;
      const std::string where = winpath::Base(f.file) + " " + wr.name;
      clear(f.file);
      nlohmann::json list = nlohmann::json::array();
      for (int i = 1; i <= 3; i++) list.push_back(f.record(i));
      // Copied before the field is overwritten, because the notice and the request below need the
      // record's real key.
      const nlohmann::json damaged = list[1];
      list[1][field] = wr.value;
      m_.Write(f.file, list.dump(2));

      Reply w = ThroughTable("GET", f.route);
      ASSERT_EQ(w.status, 200) << where << ": " << w.body;
      nlohmann::json j = Parsed(w);
      EXPECT_THAT(notice(j), ::testing::HasSubstr("读不出、只在副本里的 1 条：" + damaged[f.key].get<std::string>())) << where << ": " << w.body;
      ASSERT_EQ(copies(f.file).size(), 1u) << where;
      // list already has the wrong value in it, so dumping it again gives the same bytes that were
      // written to the file.
      EXPECT_EQ(read(copies(f.file)[0]), list.dump(2)) << where;
      std::vector<std::string> served;
      for (const auto& it : items(j)) {
        if (!f.keyOfServed.empty()) served.push_back(it[f.keyOfServed].get<std::string>());
        if (f.keyOfServed.empty() && it["id"] == damaged["id"]) {
          // Holds in the "string for number" case too, where original itself was sound: one bad
          // field makes the whole record unreadable, and none of its other fields are used.
          EXPECT_EQ(it["original"], "") << where << ": the stored file is listed with no place to go back to";
        }
      }
      if (!f.keyOfServed.empty()) {
        // Matches exactly the first and third keys in any order, so an extra row for the damaged
        // record fails, whether it shows its name or a blank.
        EXPECT_THAT(served, ::testing::UnorderedElementsAre(list[0][f.keyOfServed].get<std::string>(), list[2][f.keyOfServed].get<std::string>()))
            << where << ": " << w.body;
      } else {
        EXPECT_EQ(items(j).size(), 3u) << where << ": " << w.body;
      }
      Reply act = ThroughTable("POST", f.actRoute, f.actBody(damaged));
      // Any 4xx or 5xx status will do; the wording checked next is what shows that the refusal
      // came for the right reason.
      EXPECT_GE(act.status, 400) << where << ": " << act.body;
      EXPECT_THAT(act.body, ::testing::HasSubstr(f.refusal)) << where;
      EXPECT_EQ(read(copies(f.file)[0]), list.dump(2)) << where << ": the kept copy stays as it was";
    }
  }
  // A record cut into garbage between two whole ones: the two are served, the notice names the file.
  clear(R"(C:\h\uninstall-watch.json)");
  // The middle piece is an ordinary literal so that \xff and \x01 become real bytes; in the raw
  // literals around it, "\\" stays as JSON's escape for one backslash. The folders of App1 and
  // App3 were filled by the record function earlier in this test.
  m_.Write(R"(C:\h\uninstall-watch.json)",
           R"([{"id":"HKCU|App1","name":"App1","location":"C:\\apps\\App1","at":1},)"
           "{\"id\":\"HKCU|App2\",\"na\xff{]\x01,"
           R"({"id":"HKCU|App3","name":"App3","location":"C:\\apps\\App3","at":3}])");
  nlohmann::json lo = Parsed(ThroughTable("GET", "/api/software/leftovers"));
  ASSERT_TRUE(lo.is_object()) << lo.dump();
  // App3 comes after the garbage, so two items show that reading picks up again past the damage
  // and does not stop at it.
  EXPECT_EQ(lo["items"].size(), 2u) << lo.dump();
  EXPECT_THAT(notice(lo), ::testing::HasSubstr("uninstall-watch.json 已损坏"));
  EXPECT_THAT(notice(lo), ::testing::HasSubstr("读不出、只在副本里的 1 条"));
  // Nothing reached the hive as an empty command.
  auto k = platform::reg::OpenKey(platform::reg::HKCU, R"(Software\Microsoft\Windows\CurrentVersion\Run)", platform::reg::Read);
  // Tool2 is the name sent in the toggle requests above. If the key cannot be opened there is no
  // value to look at, and the check is passed over.
  if (k) EXPECT_FALSE(k->GetStringValue("Tool2"));
}

// token.dat holds no list, but a login that cannot be read is kept aside like any stored file.
TEST_F(StoredDamage, AnUnreadableTokenIsKeptAsideAndNamed) {
  ASSERT_TRUE(secure::SaveToken("tok-123"));
  const std::string sound = read(R"(C:\h\token.dat)");
  // Half of the token file, then the whole length with its middle overwritten. Each must end as
  // not logged in, with one copy that has the same bytes.
  for (const std::string& bytes : {sound.substr(0, sound.size() / 2), garbage(sound)}) {
    clear(R"(C:\h\token.dat)");
    m_.Write(R"(C:\h\token.dat)", bytes);
    nlohmann::json j = Parsed(ThroughTable("GET", "/api/auth/status"));
    EXPECT_FALSE(j["loggedIn"].get<bool>());
    auto kept = copies(R"(C:\h\token.dat)");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read(kept[0]), bytes);
    EXPECT_THAT(j.value("damaged", ""), ::testing::HasSubstr(winpath::Base(kept[0])));
  }
  clear(R"(C:\h\token.dat)");
  // The added newline becomes "\r\n" in UTF-16, so loading has to cope with the byte order mark,
  // the wide characters and the line ending to get back the same token.
  m_.Write(R"(C:\h\token.dat)", utf16(sound + "\n"));
  EXPECT_EQ(secure::LoadToken(), "tok-123") << "a token saved again by an editor reads as it is";
}

}  // namespace
}  // namespace veltrane::app
