// schtasks.exe against the emulated task store: one task XML file per task under
// <stateDir>/tasks/. Nothing here touches the host's cron or systemd; /Run starts the task's
// program through the process runner.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/core.h>

#include "base/clock.h"
#include "base/file.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/time.h"
#include "base/xml.h"
#include "platform/exec.h"
#include "platform/fs.h"
#include "platform/fs_bounded.h"
#include "platform/linux/tools.h"
#include "platform/machine.h"

namespace veltrane::platform::exec::tools {
namespace {

// Keeps scheduled tasks as XML files and answers the create, query, delete and run commands from
// them. RunSchtasks picks the command by its first argument, and parseTaskOpts reads the rest. A
// new task is either a checked XML file or text built by taskXml, and saveTask stores it under an
// encoded name; the other commands find it again by decoding the file names in the folder. The
// folder is the only record, so the store is read afresh for each lookup. Access to it happens
// under storeMu, which run and query release before they start a program or print.
constexpr std::string_view kNotFound = "错误: 系统找不到指定的文件。\r\n";
constexpr std::string_view kAccessDenied = "错误: 拒绝访问。\r\n";
constexpr std::string_view kBadName = "错误: 文件名、目录名或卷标语法不正确。\r\n";

// One lock for the whole store, created on first use. Functions marked REQUIRES expect the caller
// to hold it and do not take it themselves, so a lookup and the change based on it can share one
// locked section.
Mutex& storeMu() {
  static Mutex mu;
  return mu;
}

std::string tasksDir() { return Current().stateDir + "/tasks"; }

// Task names: "\" separates folders; a leading "\" names the root folder.
std::string trimName(std::string_view name) {
  while (!name.empty() && (name.front() == '\\' || name.front() == '/')) name.remove_prefix(1);
  return std::string(name);
}

bool validName(std::string_view name) {
  if (name.empty()) return false;
  // The bytes are read as unsigned so that those of UTF-8 text, 0x80 and up, do not count as
  // negative and fall under the control character test.
  for (unsigned char c : name) {
    if (c < 0x20 || std::string_view("<>:\"/|?*").find(char(c)) != std::string_view::npos) return false;
  }
  for (auto& el : text::Split(name, "\\")) {
    // Refuses empty, blank, "." and ".." parts, so A\\B and A\..\B are not valid names.
    if (el.empty() || el == "." || el == ".." || text::TrimSpace(el).empty()) return false;
  }
  return true;
}

// A store file name that cannot leave the folder: "\" and "%" escaped, no leading dot.
std::string encodeName(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size(); i++) {
    char c = name[i];
    // The percent sign must be escaped too, or decodeName could not tell it from an escape. A\B is
    // stored as A%5CB.xml and 100% as 100%25.xml. A dot is escaped only as the first character.
    if (c == '\\' || c == '%' || c == '/' || (i == 0 && c == '.')) {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out + ".xml";
}

std::optional<std::string> decodeName(std::string_view file) {
  if (!text::HasSuffix(file, ".xml")) return std::nullopt;
  file.remove_suffix(4);
  std::string out;
  for (size_t i = 0; i < file.size(); i++) {
    if (file[i] == '%') {
      auto hex = [](char c) {
        // Capital digits only, which is how encodeName writes them.
        return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      };
      // Two digits must follow the percent sign. A name cut short, such as A%5.xml, gives nullopt
      // and listTasks passes over the file.
      if (i + 2 >= file.size() || hex(file[i + 1]) < 0 || hex(file[i + 2]) < 0) return std::nullopt;
      out += char(hex(file[i + 1]) * 16 + hex(file[i + 2]));
      i += 2;
    } else {
      out += file[i];
    }
  }
  return out;
}

struct Stored {
  std::string name;  // without the leading "\"
  std::string path;  // host file
};

std::vector<Stored> listTasks() REQUIRES(storeMu()) {
  std::vector<Stored> out;
  DIR* d = opendir(tasksDir().c_str());
  // A folder that cannot be opened counts as an empty store, which is the normal state before the
  // first task is saved.
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    std::string f = e->d_name;
    if (f == "." || f == ".." || text::HasSuffix(f, ".tmp")) continue;
    if (auto n = decodeName(f)) out.push_back({*n, tasksDir() + "/" + f});
  }
  closedir(d);
  // readdir returns entries in no set order, so they are sorted by name, ignoring case, to keep
  // listings steady.
  std::sort(out.begin(), out.end(), [](const Stored& a, const Stored& b) {
    return text::ToLower(a.name) < text::ToLower(b.name);
  });
  return out;
}

std::optional<Stored> findTask(std::string_view name) REQUIRES(storeMu()) {
  for (auto& t : listTasks()) {
    // Compares the decoded names rather than building a path, because the host's file names may
    // differ in case from what the user typed.
    if (text::EqualFold(t.name, name)) return t;
  }
  return std::nullopt;
}

// A task XML file as given to /XML: UTF-16 (with its byte order mark) or UTF-8.
std::string decodeXmlFile(std::string_view raw) {
  if (raw.size() >= 2 && (unsigned char)raw[0] == 0xFF && (unsigned char)raw[1] == 0xFE) {
    std::u16string u;
    // Starts after the two mark bytes and joins low byte first: 3C 00 becomes "<". An odd byte at
    // the end is dropped.
    for (size_t i = 2; i + 1 < raw.size(); i += 2)
      u.push_back(char16_t((unsigned char)raw[i] | ((unsigned char)raw[i + 1] << 8)));
    return text::FromUTF16(u);
  }
  if (raw.size() >= 2 && (unsigned char)raw[0] == 0xFE && (unsigned char)raw[1] == 0xFF) {
    std::u16string u;
    for (size_t i = 2; i + 1 < raw.size(); i += 2)
      u.push_back(char16_t(((unsigned char)raw[i] << 8) | (unsigned char)raw[i + 1]));
    return text::FromUTF16(u);
  }
  // Without a UTF-16 mark the text is taken as UTF-8, and its own mark is removed if there is one.
  if (text::HasPrefix(raw, "\xEF\xBB\xBF")) raw.remove_prefix(3);
  return std::string(raw);
}

// Options as schtasks reads them: "/" or "-", any case.
struct TaskOpts {
  std::map<std::string, std::string> values;  // lower-case name → value ("" for a flag)
  // Empty means that the whole line was understood. Commands check it before using values, which
  // may be incomplete otherwise.
  std::string bad;                             // the first argument not understood
  bool has(std::string_view k) const { return values.count(std::string(k)) > 0; }
  std::string get(std::string_view k) const {
    auto it = values.find(std::string(k));
    return it == values.end() ? "" : it->second;
  }
};

TaskOpts parseTaskOpts(const std::vector<std::string>& args, size_t from,
               std::initializer_list<std::string_view> withValue,
               std::initializer_list<std::string_view> flags,
               std::initializer_list<std::string_view> optionalValue = {}) {
  TaskOpts o;
  for (size_t i = from; i < args.size(); i++) {
    const std::string& a = args[i];
    // An argument that is not a switch leaves k empty, which the next test treats as a fault just
    // like a repeated switch.
    std::string k = a.size() > 1 && (a[0] == '/' || a[0] == '-') ? text::ToLower(a.substr(1)) : "";
    auto in = [&](std::initializer_list<std::string_view> l) {
      return std::find(l.begin(), l.end(), k) != l.end();
    };
    if (k.empty() || o.has(k)) {
      if (o.bad.empty()) o.bad = a;
      continue;
    }
    if (in(withValue)) {
      if (i + 1 >= args.size()) {
        if (o.bad.empty()) o.bad = a;
        continue;
      }
      // Takes the next argument as it is, even one starting with "/", so a /TR value may begin
      // with a slash.
      o.values[k] = args[++i];
    } else if (in(optionalValue)) {
      // The value is taken only if the next argument does not look like a switch. In "/xml one"
      // the value is one; in "/xml /tn A" it is empty and /tn is read as usual.
      bool next = i + 1 < args.size() && !(args[i + 1].size() > 1 && (args[i + 1][0] == '/' || args[i + 1][0] == '-'));
      o.values[k] = next ? args[++i] : "";
    } else if (in(flags)) {
      o.values[k] = "";
    } else if (o.bad.empty()) {
      o.bad = a;
    }
  }
  return o;
}

int badArg(Console& con, std::string_view arg) {
  con.Err(fmt::format("错误: 无效参数/选项 - '{}'。\r\n键入 \"SCHTASKS /?\" 以了解用法。\r\n", arg));
  return 1;
}

int taskSyntax(Console& con, std::string_view why) {
  con.Err(fmt::format("错误: 无效语法。{}\r\n键入 \"SCHTASKS /?\" 以了解用法。\r\n", why));
  return 1;
}

// "HH:MM" or "HH:MM:SS", 24 hours.
std::optional<std::array<int, 3>> parseClock(std::string_view s) {
  auto parts = text::Split(text::TrimSpace(s), ":");
  if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
  std::array<int, 3> v{0, 0, 0};
  const int max[] = {23, 59, 59};
  for (size_t i = 0; i < parts.size(); i++) {
    // At most two digits, checked with the digit test below before stoi, which would throw on
    // other text. 9:05 gives 9, 5, 0, while 24:00 fails the range test.
    if (parts[i].empty() || parts[i].size() > 2) return std::nullopt;
    for (char c : parts[i])
      if (c < '0' || c > '9') return std::nullopt;
    v[i] = std::stoi(parts[i]);
    if (v[i] > max[i]) return std::nullopt;
  }
  return v;
}

// "YYYY/MM/DD", the short date of a Chinese system.
std::optional<std::array<int, 3>> parseDate(std::string_view s) {
  auto parts = text::Split(text::TrimSpace(s), "/");
  if (parts.size() != 3) return std::nullopt;
  std::array<int, 3> v{};
  for (size_t i = 0; i < 3; i++) {
    // Four characters at most for the year and two for the month and day, so 2025/3/7 is accepted
    // and gives 2025, 3, 7.
    if (parts[i].empty() || parts[i].size() > (i == 0 ? 4 : 2)) return std::nullopt;
    for (char c : parts[i])
      if (c < '0' || c > '9') return std::nullopt;
    v[i] = std::stoi(parts[i]);
  }
  if (v[0] < 1601 || v[1] < 1 || v[1] > 12 || v[2] < 1 || v[2] > 31) return std::nullopt;
  return v;
}

// /TR splits into the program and its arguments the way the scheduler stores them: a quoted
// program keeps its quotes.
std::pair<std::string, std::string> splitRun(std::string_view tr) {
  tr = text::TrimSpace(tr);
  size_t end;
  if (!tr.empty() && tr[0] == '"') {
    size_t q = tr.find('"', 1);
    // The end is just past the closing quote. From "C:\My App\a.exe" /q the program is the quoted
    // part and the argument /q. Without a closing quote the whole text is the program.
    end = q == std::string_view::npos ? tr.size() : q + 1;
  } else {
    // Without quotes the first blank ends the program, so C:\My App\a.exe splits into C:\My and
    // App\a.exe.
    end = tr.find_first_of(" \t");
    if (end == std::string_view::npos) end = tr.size();
  }
  return {std::string(tr.substr(0, end)), std::string(text::TrimSpace(tr.substr(end)))};
}

std::string taskXml(std::string_view name, std::string_view trigger, std::string_view command,
                    std::string_view arguments, bool highest) {
  const auto& p = Current();
  std::string now = Format(clock::Now().Local(), "2006-01-02T15:04:05");
  std::string author = p.computerName.empty() ? p.userName : p.computerName + "\\" + p.userName;
  // The SID identifies the user when there is one; otherwise the author name, with the computer in
  // front if known, stands in.
  std::string user = p.userSid.empty() ? author : p.userSid;
  std::string x;
  x += "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n";
  x += "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\r\n";
  x += "  <RegistrationInfo>\r\n";
  x += fmt::format("    <Date>{}</Date>\r\n", now);
  x += fmt::format("    <Author>{}</Author>\r\n", xml::Escape(author));
  x += fmt::format("    <URI>\\{}</URI>\r\n", xml::Escape(name));
  x += "  </RegistrationInfo>\r\n";
  x += "  <Triggers>\r\n";
  // Inserted without escaping because it is already XML. The name, user, command and arguments are
  // plain text and go through xml::Escape, or an & in a command line would break the file.
  x += trigger;
  x += "  </Triggers>\r\n";
  x += "  <Principals>\r\n";
  x += "    <Principal id=\"Author\">\r\n";
  x += fmt::format("      <UserId>{}</UserId>\r\n", xml::Escape(user));
  x += "      <LogonType>InteractiveToken</LogonType>\r\n";
  x += fmt::format("      <RunLevel>{}</RunLevel>\r\n", highest ? "HighestAvailable" : "LeastPrivilege");
  x += "    </Principal>\r\n";
  x += "  </Principals>\r\n";
  x += "  <Settings>\r\n";
  x += "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\r\n";
  x += "    <DisallowStartIfOnBatteries>true</DisallowStartIfOnBatteries>\r\n";
  x += "    <StopIfGoingOnBatteries>true</StopIfGoingOnBatteries>\r\n";
  x += "    <AllowHardTerminate>true</AllowHardTerminate>\r\n";
  x += "    <StartWhenAvailable>false</StartWhenAvailable>\r\n";
  x += "    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>\r\n";
  x += "    <AllowStartOnDemand>true</AllowStartOnDemand>\r\n";
  x += "    <Enabled>true</Enabled>\r\n";
  x += "    <Hidden>false</Hidden>\r\n";
  x += "    <RunOnlyIfIdle>false</RunOnlyIfIdle>\r\n";
  x += "    <WakeToRun>false</WakeToRun>\r\n";
  x += "    <ExecutionTimeLimit>PT72H</ExecutionTimeLimit>\r\n";
  x += "    <Priority>7</Priority>\r\n";
  x += "  </Settings>\r\n";
  x += "  <Actions Context=\"Author\">\r\n";
  x += "    <Exec>\r\n";
  x += fmt::format("      <Command>{}</Command>\r\n", xml::Escape(command));
  // The element is left out when there are no arguments; run reads a missing one as empty.
  if (!arguments.empty()) x += fmt::format("      <Arguments>{}</Arguments>\r\n", xml::Escape(arguments));
  x += "    </Exec>\r\n";
  x += "  </Actions>\r\n";
  x += "</Task>\r\n";
  return x;
}

Status saveTask(std::string_view name, std::string_view xml) REQUIRES(storeMu()) {
  if (auto st = file::MkdirAll(tasksDir(), 0700); !st) return st;
  std::string path = tasksDir() + "/" + encodeName(name);
  // The new file is written before any old spelling is removed, so a failed write leaves the
  // stored task in place.
  if (auto st = file::WriteAtomic(path, xml, 0600); !st) return st;
  // The same task under another spelling of its name is the one just replaced.
  for (auto& t : listTasks()) {
    // The path test spares the file just written. Saving "foo" over "Foo" writes foo.xml and then
    // removes Foo.xml, so findTask keeps a single match.
    if (t.path != path && text::EqualFold(t.name, name)) unlink(t.path.c_str());
  }
  return Ok();
}

int create(const Command& cmd, Console& con) {
  const auto& args = cmd.args;
  std::string_view stdinData = cmd.stdinData;
  auto o = parseTaskOpts(args, 1, {"tn", "sc", "st", "tr", "rl", "xml", "sd", "mo", "ru", "rp", "et", "ed"},
                     {"f", "z", "np", "it", "v1"});
  if (!o.bad.empty()) return badArg(con, o.bad);
  std::string name = trimName(o.get("tn"));
  if (!o.has("tn")) return taskSyntax(con, "缺少必需的选项 /TN。");
  if (!validName(name)) {
    con.Err(std::string(kBadName));
    return 1;
  }
  std::string rl = text::ToUpper(o.get("rl"));
  if (o.has("rl") && rl != "LIMITED" && rl != "HIGHEST") return taskSyntax(con, "/RL 的值无效。");
  // Without /RL the string is empty, so the task gets the lower run level.
  bool highest = rl == "HIGHEST";
  if (highest && !Current().elevated) {
    con.Err(std::string(kAccessDenied));
    return 1;
  }
  if (o.has("ru")) {
    std::string ru = o.get("ru");
    std::string self = Current().userName;
    auto slash = ru.rfind('\\');
    // Only the part after the last backslash is compared: PC\alice is checked as alice. Naming
    // somebody other than the current user needs elevation.
    std::string ruUser = slash == std::string::npos ? ru : ru.substr(slash + 1);
    if (!text::EqualFold(ruUser, self) && !Current().elevated) {
      con.Err(std::string(kAccessDenied));
      return 1;
    }
  }

  std::string xml;
  if (o.has("xml")) {
    if (o.has("sc") || o.has("tr")) return taskSyntax(con, "/XML 不能与 /SC 或 /TR 一起使用。");
    // Reads with a bound of 4 << 20, or 4194304 bytes, so a huge file named by mistake is not
    // loaded whole.
    auto raw = fs::ReadBounded(ToolPath(cmd, o.get("xml")), 4 << 20);
    if (!raw) {
      con.Err(raw.error().Is(Errc::kNotFound) ? std::string(kNotFound)
                                              : fmt::format("错误: {}\r\n", raw.error().text()));
      return 1;
    }
    xml = decodeXmlFile(*raw);
    // A light check, not a full validation: there must be a Task tag and a Command element, which
    // is where run finds the program.
    if (xml.find("<Task") == std::string::npos || !xml::Element(xml, "Command")) {
      con.Err("错误: 任务 XML 格式不正确。\r\n");
      return 1;
    }
  } else {
    if (!o.has("sc")) return taskSyntax(con, "缺少必需的选项 /SC。");
    if (!o.has("tr")) return taskSyntax(con, "缺少必需的选项 /TR。");
    std::string tr = o.get("tr");
    // Counts characters, not bytes. A Chinese character takes three bytes in UTF-8, so a byte
    // count would refuse paths well within the limit.
    if (text::RuneCount(tr) > 261) return taskSyntax(con, "/TR 选项的值不能超过 261 个字符。");
    if (text::TrimSpace(tr).empty()) return taskSyntax(con, "/TR 的值无效。");
    std::string sc = text::ToUpper(o.get("sc"));
    Time now = clock::Now().Local();
    auto nf = now.Fields();
    // Without /ST the start is the current hour and minute, with the seconds at zero. ONCE does
    // not accept this default and demands a time.
    std::array<int, 3> hm{nf.hour, nf.min, 0};
    if (o.has("st")) {
      auto c = parseClock(o.get("st"));
      if (!c) {
        con.Err("错误: 无效的开始时间。\r\n");
        return 1;
      }
      hm = *c;
    } else if (sc == "ONCE") {
      return taskSyntax(con, "/SC ONCE 需要 /ST。");
    }
    std::array<int, 3> ymd{int(nf.year), nf.month, nf.day};
    if (o.has("sd")) {
      auto d = parseDate(o.get("sd"));
      if (!d) {
        con.Err("错误: 无效的开始日期。\r\n");
        return 1;
      }
      ymd = *d;
    }
    // Zero padding matters, since nextRun reads this fixed layout back: 2025/3/7 and 9:05 become
    // 2025-03-07T09:05:00.
    std::string boundary = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", ymd[0], ymd[1], ymd[2],
                                       hm[0], hm[1], hm[2]);
    std::string trigger;
    if (sc == "DAILY") {
      int every = 1;
      if (o.has("mo")) {
        std::string mo(text::TrimSpace(o.get("mo")));
        bool digits = !mo.empty() && mo.size() <= 3 &&
                      std::all_of(mo.begin(), mo.end(), [](char c) { return c >= '0' && c <= '9'; });
        // Text that is not one to three digits becomes 0, so the range test below refuses it along
        // with 0 and 366. The length limit also keeps stoi within range.
        every = digits ? std::stoi(mo) : 0;
        if (every < 1 || every > 365) return taskSyntax(con, "/MO 的值无效。");
      }
      trigger = fmt::format(
          "    <CalendarTrigger>\r\n      <StartBoundary>{}</StartBoundary>\r\n      <Enabled>true</Enabled>\r\n"
          "      <ScheduleByDay>\r\n        <DaysInterval>{}</DaysInterval>\r\n      </ScheduleByDay>\r\n"
          "    </CalendarTrigger>\r\n",
          boundary, every);
    } else if (sc == "ONCE") {
      trigger = fmt::format(
          "    <TimeTrigger>\r\n      <StartBoundary>{}</StartBoundary>\r\n      <Enabled>true</Enabled>\r\n"
          "    </TimeTrigger>\r\n",
          boundary);
    } else if (sc == "ONLOGON") {
      // This trigger and the boot trigger have no StartBoundary, so nextRun shows "N/A" for them.
      trigger = "    <LogonTrigger>\r\n      <Enabled>true</Enabled>\r\n    </LogonTrigger>\r\n";
    } else if (sc == "ONSTART") {
      if (!Current().elevated) {
        con.Err(std::string(kAccessDenied));
        return 1;
      }
      trigger = "    <BootTrigger>\r\n      <Enabled>true</Enabled>\r\n    </BootTrigger>\r\n";
    } else {
      return taskSyntax(con, "/SC 的值无效。");
    }
    auto [command, arguments] = splitRun(tr);
    xml = taskXml(name, trigger, command, arguments, highest);
  }

  // Taken after all checks and file reading, then held from the lookup to the save, so no other
  // thread can add the same task in between. The answer is already in stdinData, so the question
  // does not wait for input.
  MutexLock lk(storeMu());
  if (auto old = findTask(name); old && !o.has("f")) {
    con.Out(fmt::format("警告: 任务名 \"{}\" 已经存在。你想替换它吗(Y/N)? ", name));
    if (!AnswersYes(stdinData)) {
      con.Out("\r\n信息: 未创建任务。\r\n");
      return 1;
    }
    con.Out("\r\n");
  }
  if (auto st = saveTask(name, xml); !st) {
    con.Err(fmt::format("错误: {}\r\n", st.error().text()));
    return 1;
  }
  con.Out(fmt::format("成功: 成功创建计划任务 \"{}\"。\r\n", name));
  return 0;
}

// The next start of a task, for the table; "N/A" when it has no time trigger.
std::string nextRun(std::string_view xml) {
  auto sb = xml::Element(xml, "StartBoundary");
  if (!sb) return "N/A";
  // Keeps the first 19 characters, the length of the layout, which cuts off fractions of a second
  // or a zone suffix. The rest is read as local time.
  auto t = ParseInLocal("2006-01-02T15:04:05", text::TrimSpace(*sb).substr(0, 19));
  if (!t) return "N/A";
  Time now = clock::Now();
  Time next = *t;
  if (xml.find("<CalendarTrigger>") != std::string_view::npos) {
    int every = 1;
    // atoi gives 0 for text that is not a number; the minimum of 1 keeps the division below from
    // dividing by zero.
    if (auto di = xml::Element(xml, "DaysInterval")) every = std::max(1, std::atoi(di->c_str()));
    const auto step = std::chrono::hours(24) * every;
    if (next.Before(now)) {
      auto behind = now.Sub(next);
      // Whole steps passed, plus one to land after now. A daily start on the 1st at 09:00, seen on
      // the 3rd at 10:00, is 49 hours behind: 49 / 24 is 2, plus 1 is 3, so the 4th at 09:00.
      auto steps = behind / step + 1;
      next = next.Add(step * steps);
    }
  } else if (next.Before(now)) {
    // A one-time start that has passed will not come again.
    return "N/A";
  }
  return Format(next.Local(), "2006/1/2 15:04:05");
}

std::string padRunes(std::string_view s, size_t width) {
  std::string out(s);
  // Counts characters rather than bytes: the three characters of a Chinese heading get 37 spaces
  // at width 40. Longer text is not cut.
  for (size_t n = text::RuneCount(s); n < width; n++) out += ' ';
  return out;
}

// The stored name and XML of the task /TN names; a task that is missing or cannot be read is
// reported as not found.
std::optional<std::pair<std::string, std::string>> readTask(const std::string& tn, Console& con) REQUIRES(storeMu()) {
  auto t = findTask(trimName(tn));
  std::optional<std::string> x;
  if (t) {
    if (auto r = file::Read(t->path)) x = std::move(*r);
  }
  if (!x) {
    con.Err(std::string(kNotFound));
    return std::nullopt;
  }
  // Returns the name as stored, so messages show the spelling used when the task was created and
  // not the one just typed.
  return std::make_pair(t->name, std::move(*x));
}

int query(const std::vector<std::string>& args, Console& con) {
  auto o = parseTaskOpts(args, 1, {"tn", "fo", "s", "u", "p"}, {"nh", "v", "hresult"}, {"xml"});
  if (!o.bad.empty()) return badArg(con, o.bad);
  std::vector<std::pair<std::string, std::string>> tasks;  // name, xml
  {
    // The texts are copied out under the lock, which ends with this block, so formatting and
    // printing do not hold up other commands.
    MutexLock lk(storeMu());
    if (o.has("tn")) {
      auto t = readTask(o.get("tn"), con);
      if (!t) return 1;
      tasks.push_back(std::move(*t));
    } else {
      for (auto& t : listTasks()) {
        // In a full listing an unreadable file is skipped, whereas a task asked for by name makes
        // the query fail.
        if (auto x = file::Read(t.path)) tasks.emplace_back(t.name, *x);
      }
    }
  }
  if (o.has("xml")) {
    if (o.has("tn")) {
      // The first element exists here, because a failed readTask has already returned.
      con.Out(tasks[0].second);
      return 0;
    }
    std::string all = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<Tasks>\r\n";
    for (auto& [name, x] : tasks) {
      std::string body = x;
      // An XML declaration may stand only at the top of a document, so the first line of each task
      // is cut before joining. If there is no line break, npos + 1 wraps to 0 and the text stays
      // whole.
      if (text::HasPrefix(body, "<?xml")) body = body.substr(std::min(body.size(), body.find('\n') + 1));
      all += fmt::format("  <!-- \\{} -->\r\n", name);
      all += body;
    }
    all += "</Tasks>\r\n";
    con.Out(all);
    return 0;
  }
  std::string fo = o.has("fo") ? text::ToUpper(o.get("fo")) : "TABLE";
  if (fo != "TABLE" && fo != "LIST" && fo != "CSV") return taskSyntax(con, "/FO 的值无效。");
  std::string out;
  if (fo == "CSV") {
    if (!o.has("nh")) out += "\"任务名\",\"下次运行时间\",\"模式\"\r\n";
    // Names are stored without the leading backslash, so it is put back for display here and in
    // the list form.
    for (auto& [name, x] : tasks) out += fmt::format("\"\\{}\",\"{}\",\"就绪\"\r\n", name, nextRun(x));
  } else if (fo == "LIST") {
    out += "\r\n";
    for (auto& [name, x] : tasks) {
      out += "文件夹: \\\r\n";
      out += fmt::format("主机名:       {}\r\n", Current().computerName);
      out += fmt::format("任务名:       \\{}\r\n", name);
      out += fmt::format("下次运行时间: {}\r\n", nextRun(x));
      out += "模式:         就绪\r\n";
      out += "登录状态:     只使用交互方式\r\n\r\n";
    }
  } else {
    out += "\r\n文件夹: \\\r\n";
    if (!o.has("nh")) {
      // The widths 40 and 22 must match those of the ruler below and of the task rows, or the
      // columns drift apart.
      out += padRunes("任务名", 40) + " " + padRunes("下次运行时间", 22) + " 模式\r\n";
      out += std::string(40, '=') + " " + std::string(22, '=') + " " + std::string(15, '=') + "\r\n";
    }
    for (auto& [name, x] : tasks) out += padRunes(name, 40) + " " + padRunes(nextRun(x), 22) + " 就绪\r\n";
  }
  con.Out(out);
  return 0;
}

int remove(const Command& cmd, Console& con) {
  const auto& args = cmd.args;
  std::string_view stdinData = cmd.stdinData;
  auto o = parseTaskOpts(args, 1, {"tn", "s", "u", "p"}, {"f", "hresult"});
  if (!o.bad.empty()) return badArg(con, o.bad);
  if (!o.has("tn")) return taskSyntax(con, "缺少必需的选项 /TN。");
  std::string name = trimName(o.get("tn"));
  // Held until the file is gone, so the task that was found and confirmed is the one deleted, even
  // if another thread is saving tasks.
  MutexLock lk(storeMu());
  auto t = findTask(name);
  if (!t) {
    con.Err(std::string(kNotFound));
    return 1;
  }
  if (!o.has("f")) {
    con.Out(fmt::format("警告: 确实要删除任务 \"{}\" 吗(Y/N)? ", t->name));
    if (!AnswersYes(stdinData)) {
      con.Out("\r\n信息: 未删除任务。\r\n");
      return 1;
    }
    con.Out("\r\n");
  }
  if (unlink(t->path.c_str()) != 0) {
    // errno is read right after unlink, before another call can change it.
    con.Err(fmt::format("错误: {}\r\n", file::ErrnoText(errno)));
    return 1;
  }
  con.Out(fmt::format("成功: 计划的任务 \"{}\" 被成功删除。\r\n", t->name));
  return 0;
}

int run(const std::vector<std::string>& args, Console& con) {
  auto o = parseTaskOpts(args, 1, {"tn", "s", "u", "p"}, {"i", "hresult"});
  if (!o.bad.empty()) return badArg(con, o.bad);
  if (!o.has("tn")) return taskSyntax(con, "缺少必需的选项 /TN。");
  std::string xml, name;
  {
    // The lock covers just the reading. It is released before the program starts, so a slow start
    // does not block the store.
    MutexLock lk(storeMu());
    auto t = readTask(o.get("tn"), con);
    if (!t) return 1;
    name = std::move(t->first);
    xml = std::move(t->second);
  }
  Command c;
  std::string program(text::TrimSpace(xml::Element(xml, "Command").value_or("")));
  // Removes the quotes that splitRun kept in the stored command, since the program field takes a
  // bare path. The size test keeps a single quote character from counting as both ends.
  if (program.size() >= 2 && program.front() == '"' && program.back() == '"')
    program = program.substr(1, program.size() - 2);
  c.program = ExpandEnvironmentStrings(program);
  c.args = SplitCommandLine(ExpandEnvironmentStrings(xml::Element(xml, "Arguments").value_or("")));
  c.dir = ExpandEnvironmentStrings(xml::Element(xml, "WorkingDirectory").value_or(""));
  c.hidden = true;
  c.creationFlags = kCreateNoWindow;
  // As with the real scheduler, a program that fails to start is the task's result, not /Run's.
  [[maybe_unused]] auto st = StartDetached(c);
  con.Out(fmt::format("成功: 尝试运行 \"{}\"。\r\n", name));
  return 0;
}

}  // namespace

int RunSchtasks(const Command& cmd, Console& con) {
  const auto& args = cmd.args;
  // With no arguments the command lists the tasks as a table; the option loop starts at index 1
  // and so does not run on the empty list.
  if (args.empty()) return query(args, con);
  std::string op = text::ToLower(args[0]);
  // The operation is itself a switch and is matched here without regard to case; the commands
  // therefore read their options from index 1.
  if (op == "/create" || op == "-create") return create(cmd, con);
  if (op == "/query" || op == "-query") return query(args, con);
  if (op == "/delete" || op == "-delete") return remove(cmd, con);
  if (op == "/run" || op == "-run") return run(args, con);
  return badArg(con, args[0]);
}

}  // namespace veltrane::platform::exec::tools
