// reg.exe against the emulated registry: query, add, delete, export and import, with the console
// texts of a Chinese system and its exit codes (0 done, 1 failed).
#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>

#include <fmt/core.h>

#include "base/text.h"
#include "platform/exec.h"
#include "platform/fs.h"
#include "platform/linux/tools.h"
#include "platform/registry.h"

namespace veltrane::platform::exec::tools {
namespace {

// Parses a reg command line and carries it out through the reg:: calls, writing the results to the
// console. RunReg picks the operation, turns the key name into a Target, reads the switches with
// parseOpts and settles the registry view before query, add, remove or exportKey runs; import
// takes a file and needs no Target. Syntax faults found in those steps return before a key is
// opened. The query helpers build their text in one string that is printed after the reading has
// succeeded, and errors from the registry mostly pass through fail, which picks the sentence and
// the exit code.
constexpr std::string_view kOk = "操作成功完成。\r\n";
constexpr std::string_view kMissing = "错误: 系统找不到指定的注册表项或值。\r\n";
constexpr std::string_view kDenied = "错误: 拒绝访问。\r\n";
constexpr std::string_view kCanceled = "操作已取消。\r\n";
constexpr std::string_view kDefaultName = "(默认)";

// Callers pass the operation in lower case and the hint shows it in capitals, so "query" gives
// "REG QUERY /?". The return value is the exit code, which lets callers write return syntax(...).
int syntax(Console& con, std::string_view op) {
  con.Err(fmt::format("错误: 无效语法。\r\n键入 \"REG {} /?\" 了解用法信息。\r\n", text::ToUpper(op)));
  return 1;
}

int badKey(Console& con, std::string_view op) {
  con.Err(fmt::format("错误: 无效项名。\r\n键入 \"REG {} /?\" 了解用法信息。\r\n", text::ToUpper(op)));
  return 1;
}

int fail(Console& con, const Error& e) {
  if (e.Is(Errc::kNotFound)) {
    con.Err(std::string(kMissing));
  } else if (e.Is(Errc::kAccessDenied) || e.Is(Errc::kNotEmpty)) {
    // A key refused because it is not empty gets the same sentence as one without access rights.
    con.Err(std::string(kDenied));
  } else {
    con.Err(fmt::format("错误: {}\r\n", e.text()));
  }
  return 1;
}

// The switches after the key (and file) of a reg command.
struct Opts {
  std::vector<std::pair<std::string, std::string>> items;  // lower-case switch → value
  // When false, items holds just what was read before or around the fault, so callers test ok
  // before they act on the switches.
  bool ok = true;
  bool has(std::string_view k) const {
    return std::any_of(items.begin(), items.end(), [&](auto& kv) { return kv.first == k; });
  }
  // An absent switch and a plain flag both give "", so has() is needed to tell a missing /d from
  // an empty one.
  std::string get(std::string_view k) const {
    for (auto& kv : items)
      if (kv.first == k) return kv.second;
    return "";
  }
};

Opts parseOpts(const std::vector<std::string>& args, size_t from,
               std::initializer_list<std::string_view> withValue,
               std::initializer_list<std::string_view> flags) {
  Opts o;
  for (size_t i = from; i < args.size(); i++) {
    const std::string& a = args[i];
    // A switch needs a "/" or "-" and at least one more character; a bare word or a lone "/" ends
    // the parsing as a fault.
    if (a.size() < 2 || (a[0] != '/' && a[0] != '-')) {
      o.ok = false;
      break;
    }
    std::string k = text::ToLower(a.substr(1));
    auto in = [&](std::initializer_list<std::string_view> l) { return std::find(l.begin(), l.end(), k) != l.end(); };
    // A switch given twice is a fault, even with the same value, so items holds no name more than
    // once.
    if (o.has(k)) {
      o.ok = false;
    } else if (in(withValue)) {
      if (i + 1 >= args.size()) {
        o.ok = false;
        break;
      }
      // The next argument is taken as the value whatever it looks like: "/v /f" names a value "/f"
      // and does not set the f flag.
      o.items.emplace_back(k, args[++i]);
    } else if (in(flags)) {
      o.items.emplace_back(k, "");
    } else {
      o.ok = false;
    }
  }
  return o;
}

// /reg:32 and /reg:64 choose the view; both at once is a syntax error.
std::optional<reg::View> viewOf(const Opts& o) {
  // The result has two layers: nullopt means a conflict, while View(0) means that neither switch
  // was given. Callers test the optional itself, which is true even when it holds 0.
  bool v32 = o.has("reg:32"), v64 = o.has("reg:64");
  if (v32 && v64) return std::nullopt;
  return v32 ? reg::Wow64_32Key : v64 ? reg::Wow64_64Key : reg::View(0);
}

std::string hexUpper(std::string_view bytes) {
  std::string out;
  // Going through unsigned char keeps bytes from 0x80 up positive, so FF prints as two digits.
  for (unsigned char c : bytes) out += fmt::format("{:02X}", c);
  return out;
}

uint64_t littleEndian(std::string_view bytes) {
  uint64_t v = 0;
  // The byte at index i lands at bit 8 * i, so 01 02 gives 0x0201. Short data leaves the high bits
  // zero, and bytes past the eighth are ignored because a shift of 64 or more would be undefined.
  for (size_t i = 0; i < bytes.size() && i < 8; i++) v |= uint64_t(static_cast<unsigned char>(bytes[i])) << (8 * i);
  return v;
}

// One value line as reg query prints it.
std::string valueLine(const reg::Value& v) {
  std::string data;
  switch (v.type) {
    case reg::SZ:
    case reg::EXPAND_SZ:
      data = v.data;
      break;
    case reg::DWORD:
    case reg::QWORD:
      data = fmt::format("0x{:x}", littleEndian(v.data));
      break;
    case reg::MULTI_SZ:
      // The separator is a visible backslash and zero, not a NUL byte, so the strings a and b
      // print as a\0b.
      data = text::Join(v.strings, "\\0");
      break;
    default:
      data = hexUpper(v.data);
  }
  // The default value of a key has an empty name, and the listing shows a label in its place.
  std::string name = v.name.empty() ? std::string(kDefaultName) : v.name;
  return fmt::format("    {}    {}    {}\r\n", name, reg::TypeName(v.type), data);
}

// A key as the command line names it. The path is relative to the root and empty when the root
// itself is meant, which remove relies on to refuse deleting a whole root.
struct Target {
  reg::Root root;
  std::string path;
  reg::View view;
};

Result<reg::Key> open(const Target& t, reg::Access access) {
  return reg::OpenKey(reg::Key(t.root), t.path, access | t.view);
}

// Prints a key's values and then either its sub-keys' names or, with recurse, each sub-key in
// full. Returns false when the key cannot be read. The recursion is bounded: no key lies deeper
// than reg::kMaxDepth.
bool printKey(const reg::Key& k, bool recurse, std::string& out) {
  auto name = k.Name();
  auto values = k.ReadValues();
  auto subs = k.ReadSubKeyNames();
  // All three reads come before the first append, so a key that fails here leaves out unchanged.
  if (!name || !values || !subs) return false;
  out += *name + "\r\n";
  for (auto& v : *values) out += valueLine(v);
  out += "\r\n";
  for (auto& s : *subs) {
    if (!recurse) {
      out += *name + "\\" + s + "\r\n";
      continue;
    }
    auto sub = reg::OpenKey(k, s, reg::Read);
    // A sub-key that cannot be opened or read is left out and the listing goes on; only a failure
    // of the starting key makes the whole query fail.
    if (sub) printKey(*sub, true, out);
  }
  return true;
}

// Keys holding a value of that name, depth first, for /v with /s (at most reg::kMaxDepth deep).
void findValue(const reg::Key& k, std::string_view valueName, std::string& out, int& hits) {
  auto name = k.Name();
  if (!name) return;
  // A key without the value is not an error here: the search still goes down into its sub-keys. A
  // match is written before those below it.
  if (auto v = k.GetValue(valueName)) {
    out += *name + "\r\n" + valueLine(*v) + "\r\n";
    hits++;
  }
  auto subs = k.ReadSubKeyNames();
  if (!subs) return;
  for (auto& s : *subs) {
    if (auto sub = reg::OpenKey(k, s, reg::Read)) findValue(*sub, valueName, out, hits);
  }
}

int query(const Target& t, const Opts& o, Console& con) {
  if (o.has("v") && o.has("ve")) return syntax(con, "query");
  auto k = open(t, reg::Read);
  if (!k) return fail(con, k.error());
  std::string out = "\r\n";
  if (o.has("v") || o.has("ve")) {
    std::string valueName = o.has("ve") ? "" : o.get("v");
    if (o.has("s")) {
      int hits = 0;
      findValue(*k, valueName, out, hits);
      // The search returns no error of its own, so an empty result is turned into a not-found
      // error to get the usual sentence and exit code 1.
      if (hits == 0) return fail(con, Error("", Errc::kNotFound));
      out += fmt::format("搜索结束: 找到 {} 匹配。\r\n", hits);
      con.Out(out);
      return 0;
    }
    auto name = k->Name();
    auto v = k->GetValue(valueName);
    if (!name) return fail(con, name.error());
    if (!v) {
      // An unset default value is a normal answer for /ve: it prints a "not set" line and exits
      // with 0. A missing value named by /v, or any other read error, is a failure.
      if (!o.has("ve") || !v.error().Is(Errc::kNotFound)) return fail(con, v.error());
      out += *name + "\r\n    " + std::string(kDefaultName) + "    REG_SZ    (数值未设置)\r\n\r\n";
      con.Out(out);
      return 0;
    }
    out += *name + "\r\n" + valueLine(*v) + "\r\n";
    con.Out(out);
    return 0;
  }
  // printKey reports just success or failure, so an unreadable key is shown as not found. The text
  // gathered so far is dropped.
  if (!printKey(*k, o.has("s"), out)) return fail(con, Error("", Errc::kNotFound));
  con.Out(out);
  return 0;
}

std::optional<uint64_t> parseNumber(std::string_view s, uint64_t max) {
  s = text::TrimSpace(s);
  // Empty data counts as 0, so adding a REG_DWORD without /d stores zero.
  if (s.empty()) return 0;
  int base = 10;
  // At least one digit must follow the prefix. A bare "0x" stays in base 10 and is refused at the
  // x.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  uint64_t v = 0;
  for (char c : s) {
    int d = c >= '0' && c <= '9' ? c - '0' : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10
            : base == 16 && c >= 'A' && c <= 'F'                              ? c - 'A' + 10
                                                                              : -1;
    if (d < 0) return std::nullopt;
    // Tests before multiplying, so v cannot wrap. With max 4294967295 and v at 429496729, a next
    // digit 5 gives a limit of 429496729 and passes; a 6 gives 429496728 and is refused.
    if (v > (max - uint64_t(d)) / uint64_t(base)) return std::nullopt;
    v = v * uint64_t(base) + uint64_t(d);
  }
  return v;
}

std::optional<std::string> parseHex(std::string_view s) {
  // Two digits make one byte, so an odd count is refused. An empty string passes and gives empty
  // data.
  if (s.size() % 2 != 0) return std::nullopt;
  std::string out;
  auto hex = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  };
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = hex(s[i]), lo = hex(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += char(hi * 16 + lo);
  }
  return out;
}

int add(const Target& t, const Opts& o, std::string_view stdinData, Console& con) {
  if (o.has("v") && o.has("ve")) return syntax(con, "add");
  bool setsValue = o.has("v") || o.has("ve");
  // The type, data and separator switches describe a value, so they are refused unless /v or /ve
  // names one. Here /s is the separator of a REG_MULTI_SZ, not the recursion flag it is for query.
  if (!setsValue && (o.has("t") || o.has("d") || o.has("s"))) return syntax(con, "add");
  std::string type = o.has("t") ? text::ToUpper(o.get("t")) : "REG_SZ";
  std::string data = o.get("d");
  std::string valueName = o.has("ve") ? "" : o.get("v");

  // Check the data before anything is created.
  std::function<Status(const reg::Key&)> set;
  if (type == "REG_SZ") {
    set = [&](const reg::Key& k) { return k.SetStringValue(valueName, data); };
  } else if (type == "REG_EXPAND_SZ") {
    set = [&](const reg::Key& k) { return k.SetExpandStringValue(valueName, data); };
  } else if (type == "REG_DWORD" || type == "REG_DWORD_LITTLE_ENDIAN") {
    auto n = parseNumber(data, UINT32_MAX);
    if (!n) return syntax(con, "add");
    set = [&, v = uint32_t(*n)](const reg::Key& k) { return k.SetDWordValue(valueName, v); };
  } else if (type == "REG_QWORD") {
    auto n = parseNumber(data, UINT64_MAX);
    if (!n) return syntax(con, "add");
    set = [&, v = *n](const reg::Key& k) { return k.SetQWordValue(valueName, v); };
  } else if (type == "REG_BINARY" || type == "REG_NONE") {
    auto bytes = parseHex(data);
    if (!bytes) return syntax(con, "add");
    reg::ValueType vt = type == "REG_BINARY" ? reg::BINARY : reg::NONE;
    set = [&, b = *bytes, vt](const reg::Key& k) { return k.SetRawValue(valueName, vt, b); };
  } else if (type == "REG_MULTI_SZ") {
    std::string sep = o.has("s") ? o.get("s") : "\\0";
    if (sep.empty()) return syntax(con, "add");
    std::vector<std::string> parts;
    if (!data.empty()) parts = text::Split(data, sep);
    // A trailing separator ends the list rather than adding an empty string.
    if (!parts.empty() && parts.back().empty()) parts.pop_back();
    // An empty string within the list is refused. With the default separator, a\0b\0 becomes a and
    // b, while a\0\0b is a syntax error.
    if (std::any_of(parts.begin(), parts.end(), [](auto& p) { return p.empty(); })) return syntax(con, "add");
    set = [&, parts](const reg::Key& k) { return k.SetStringsValue(valueName, parts); };
  } else {
    return syntax(con, "add");
  }

  if (setsValue && !o.has("f")) {
    // The question is asked only when the value can be read. A missing key or a failed open skips
    // it, and CreateKey below then creates the key or reports the error.
    if (auto k = open(t, reg::QueryValue); k && k->GetValue(valueName)) {
      con.Out(fmt::format("值 {} 已存在，要覆盖吗(Yes/No)? ",
                          valueName.empty() ? std::string(kDefaultName) : valueName));
      if (!AnswersYes(stdinData)) {
        con.Out(std::string("\r\n") + std::string(kCanceled));
        return 1;
      }
      con.Out("\r\n");
    }
  }
  auto k = reg::CreateKey(reg::Key(t.root), t.path, reg::AllAccess | t.view);
  if (!k) return fail(con, k.error());
  // Without /v or /ve the command is finished once the key exists. The data was checked even so,
  // as an empty REG_SZ.
  if (setsValue) {
    if (auto st = set(k->first); !st) return fail(con, st.error());
  }
  con.Out(std::string(kOk));
  return 0;
}

int remove(const Target& t, const Opts& o, std::string_view stdinData, Console& con) {
  // Counts how many of the three switches that pick values were given. Zero means the key itself
  // with all below it, and more than one is a contradiction.
  int which = int(o.has("v")) + int(o.has("ve")) + int(o.has("va"));
  if (which > 1) return syntax(con, "delete");
  if (t.path.empty() && which == 0) return badKey(con, "delete");  // a whole root
  // Opened before the question, so a missing key is reported without asking the user to confirm
  // anything.
  auto k = open(t, reg::Read | reg::SetValue);
  if (!k) return fail(con, k.error());
  if (!o.has("f")) {
    std::string what;
    if (which == 0) {
      auto name = k->Name();
      what = fmt::format("永久删除注册表项 {} 吗(Yes/No)? ", name ? *name : t.path);
    } else if (o.has("va")) {
      what = "删除注册表项下的所有值吗(Yes/No)? ";
    } else {
      what = fmt::format("永久删除注册表值 {} 吗(Yes/No)? ", o.has("ve") ? std::string(kDefaultName) : o.get("v"));
    }
    con.Out(what);
    if (!AnswersYes(stdinData)) {
      con.Out(std::string("\r\n") + std::string(kCanceled));
      return 1;
    }
    con.Out("\r\n");
  }
  Status st;
  if (which == 0) {
    st = reg::DeleteTree(reg::Key(t.root), t.path, t.view);
  } else if (o.has("va")) {
    auto names = k->ReadValueNames();
    if (!names) return fail(con, names.error());
    for (auto& n : *names) {
      // Stops at the first value that cannot be deleted and keeps its error for the check below;
      // values deleted before it stay deleted.
      if (st = k->DeleteValue(n); !st) break;
    }
  } else {
    st = k->DeleteValue(o.has("ve") ? "" : o.get("v"));
  }
  if (!st) return fail(con, st.error());
  con.Out(std::string(kOk));
  return 0;
}

int exportKey(const Command& cmd, const Target& t, const std::string& fileArg, const Opts& o, Console& con) {
  // This handle is used for nothing but the check: a missing key must be reported before the user
  // is asked about overwriting the file.
  if (auto k = open(t, reg::Read); !k) return fail(con, k.error());
  std::string file = ToolPath(cmd, fileArg);
  if (fs::Exists(file) && !o.has("y")) {
    con.Out(fmt::format("文件 {} 已存在，要覆盖吗(Yes/No)? ", fileArg));
    if (!AnswersYes(cmd.stdinData)) {
      con.Out(std::string("\r\n") + std::string(kCanceled));
      return 1;
    }
    con.Out("\r\n");
  }
  if (auto st = reg::ExportFile(t.root, t.path, t.view, file); !st) {
    // The key was there a moment ago: a failure now is about the file.
    con.Err(fmt::format("错误: {}\r\n", st.error().text()));
    return 1;
  }
  con.Out(std::string(kOk));
  return 0;
}

}  // namespace

int RunReg(const Command& cmd, Console& con) {
  const auto& args = cmd.args;
  if (args.empty()) {
    con.Err("错误: 无效语法。\r\n键入 \"REG /?\" 了解用法信息。\r\n");
    return 1;
  }
  std::string op = text::ToLower(args[0]);
  // Leaves the view at 0, because the switches that choose it are parsed later; it is filled in
  // before the target is used.
  auto target = [&](std::string_view keyName) -> std::optional<Target> {
    if (text::HasPrefix(keyName, "\\\\")) return std::nullopt;  // remote machines are not reachable
    auto parsed = reg::ParseKeyName(keyName);
    if (!parsed) return std::nullopt;
    return Target{parsed->first, parsed->second, 0};
  };

  // Handled ahead of the key name parsing, since the second argument is a file here and would be
  // refused as a key.
  if (op == "import") {
    if (args.size() < 2) return syntax(con, op);
    Opts o = parseOpts(args, 2, {}, {"reg:32", "reg:64"});
    auto view = viewOf(o);
    if (!o.ok || !view) return syntax(con, op);
    if (auto st = reg::ImportFile(ToolPath(cmd, args[1]), *view); !st) {
      con.Err("错误: 访问注册表时出错。\r\n");
      // A script refused for what it holds says why, so the user can fix it.
      if (st.error().Is(Errc::kInvalid)) con.Err(st.error().text() + "\r\n");
      return 1;
    }
    con.Out(std::string(kOk));
    return 0;
  }

  // Checked before the argument count, so an unknown operation is named in the message instead of
  // getting a hint about its own help.
  if (op != "query" && op != "add" && op != "delete" && op != "export") {
    con.Err(fmt::format("错误: 无效参数/选项 - '{}'。\r\n键入 \"REG /?\" 了解用法信息。\r\n", args[0]));
    return 1;
  }
  if (args.size() < 2) return syntax(con, op);
  auto t = target(args[1]);
  if (!t) return badKey(con, op);

  if (op == "export") {
    if (args.size() < 3) return syntax(con, op);
    // Switches start at index 3, after the operation, the key and the file.
    Opts o = parseOpts(args, 3, {}, {"y", "reg:32", "reg:64"});
    auto view = viewOf(o);
    if (!o.ok || !view) return syntax(con, op);
    t->view = *view;
    return exportKey(cmd, *t, args[2], o, con);
  }

  // The same letter differs by operation: s is a flag for query but takes a value for add, so each
  // operation needs its own lists.
  Opts o;
  if (op == "query") {
    o = parseOpts(args, 2, {"v"}, {"ve", "s", "reg:32", "reg:64"});
  } else if (op == "add") {
    o = parseOpts(args, 2, {"v", "t", "s", "d"}, {"ve", "f", "reg:32", "reg:64"});
  } else {
    o = parseOpts(args, 2, {"v"}, {"ve", "va", "f", "reg:32", "reg:64"});
  }
  auto view = viewOf(o);
  if (!o.ok || !view) return syntax(con, op);
  t->view = *view;
  if (op == "query") return query(*t, o, con);
  if (op == "add") return add(*t, o, cmd.stdinData, con);
  return remove(*t, o, cmd.stdinData, con);
}

}  // namespace veltrane::platform::exec::tools
