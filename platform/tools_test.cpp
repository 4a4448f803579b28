// reg, schtasks, explorer, rundll32 and robocopy as the program's callers use them, through the process runner.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/core.h>
#include <re2/re2.h>

#include "base/text.h"
#include "platform/exec.h"
#include "platform/fs.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "testing/fake_machine.h"

namespace veltrane::platform::exec {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs command-line tools through the process runner on a fake machine and checks three things:
// the exit code, the console text and what the command left in the registry, the task folder or
// the file system. The tool() helper folds error text into out, so most tests read one string. The
// fixture is built anew for each test, but inside a test the steps build on one another: a later
// query or delete relies on the keys, tasks or files that earlier commands made. The junction test
// at the end calls the fs functions directly and starts no tool.
class ToolsTest : public ::testing::Test {
 protected:
  // Runs a tool with joined output, as the callers collect it.
  Output tool(std::string program, std::vector<std::string> args, std::string input = "") {
    // Standard error is joined into out, so a check on out also sees error messages. The input
    // becomes standard input, where a confirmation prompt finds its answer; the default is empty,
    // which means no answer. A test that needs separate streams or a working folder calls
    // exec::Run itself.
    auto r = exec::Run({.program = std::move(program),
                        .args = std::move(args),
                        .hidden = true,
                        .creationFlags = kCreateNoWindow,
                        .combineOutput = true,
                        .stdinData = std::move(input)});
    // Only a failure to run the tool is reported here; a tool that ends with exit code 1 still
    // gives a valid result, and the caller checks the code. EXPECT is needed because gtest's
    // ASSERT macros do not compile in a function that returns a value.
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? *r : Output{};
  }

  veltrane::testing::FakeMachine m_;
};

// Takes a host path, as m_.Host gives it, and returns the text as UTF-8 without the byte order
// mark. A missing, short or differently encoded file does not throw: it gives a message with the
// first 40 bytes, which then shows up in the failed comparison.
std::string fromUtf16File(const std::string& host) {
  std::ifstream f(host, std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(f)), {});
  if (raw.size() < 2 || raw[0] != '\xFF' || raw[1] != '\xFE') return "not UTF-16LE: " + raw.substr(0, 40);
  std::u16string u;
  // Starts after the two mark bytes and drops an odd last byte. The low byte comes first, so 2D 4E
  // becomes 0x4E2D. Without the unsigned casts a low byte of 0x80 or more could be sign-extended
  // and overwrite the high byte with ones.
  for (size_t i = 2; i + 1 < raw.size(); i += 2)
    u.push_back(char16_t(static_cast<unsigned char>(raw[i]) | (static_cast<unsigned char>(raw[i + 1]) << 8)));
  return text::FromUTF16(u);
}

TEST_F(ToolsTest, RegAddQueryAndValueForms) {
  const std::string key = R"(HKCU\Software\Veltrane)";
  // One row per value form. The raw string x\0y holds a backslash and a zero digit, not a NUL, and
  // that pair separates the strings of a list. 4294967296 is 2^32, one more than a DWORD can hold.
  // The last row names the default value with /ve and gives no type, which yields REG_SZ.
  struct {
    std::vector<std::string> args;
  } adds[] = {
      {{"/v", "Name", "/t", "REG_SZ", "/d", "a b", "/f"}},
      {{"/v", "Count", "/t", "REG_DWORD", "/d", "0x10", "/f"}},
      {{"/v", "Big", "/t", "REG_QWORD", "/d", "4294967296", "/f"}},
      {{"/v", "List", "/t", "REG_MULTI_SZ", "/d", R"(x\0y)", "/f"}},
      {{"/v", "Blob", "/t", "REG_BINARY", "/d", "01ab", "/f"}},
      {{"/ve", "/d", "默认值", "/f"}},
  };
  for (auto& a : adds) {
    std::vector<std::string> args{"add", key};
    args.insert(args.end(), a.args.begin(), a.args.end());
    auto o = tool("reg", args);
    EXPECT_EQ(o.exitCode, 0) << o.out;
    EXPECT_EQ(o.out, "操作成功完成。\r\n");
  }
  // The upper-case name with its extension reaches the same tool. The subkey has to exist before
  // the query below, whose expected text ends with it.
  EXPECT_EQ(tool("REG.EXE", {"add", key + R"(\Sub)", "/f"}).exitCode, 0);

  auto q = tool("reg", {"query", key});
  EXPECT_EQ(q.exitCode, 0);
  // The whole listing is compared, so order counts: values as they were added, then subkeys. The
  // short root HKCU is printed in full, numbers come out in hex whatever form they were given in
  // (4294967296 as 0x100000000), and binary data in upper case.
  EXPECT_EQ(q.out,
            "\r\nHKEY_CURRENT_USER\\Software\\Veltrane\r\n"
            "    Name    REG_SZ    a b\r\n"
            "    Count    REG_DWORD    0x10\r\n"
            "    Big    REG_QWORD    0x100000000\r\n"
            "    List    REG_MULTI_SZ    x\\0y\r\n"
            "    Blob    REG_BINARY    01AB\r\n"
            "    (默认)    REG_SZ    默认值\r\n"
            "\r\n"
            "HKEY_CURRENT_USER\\Software\\Veltrane\\Sub\r\n");

  // Key and value are found whatever their case, while the output keeps the stored spelling Count.
  auto v = tool("reg", {"query", "hkcu\\software\\veltrane", "/v", "count"});
  EXPECT_EQ(v.exitCode, 0);
  EXPECT_THAT(v.out, HasSubstr("    Count    REG_DWORD    0x10\r\n"));
  EXPECT_THAT(v.out, Not(HasSubstr("Name")));

  // The stored value is what a reader of the registry gets.
  auto k = reg::OpenKey(reg::HKCU, R"(Software\Veltrane)", reg::Read);
  // Fatal on failure, because k is dereferenced from here on. The same open key is read again
  // after later commands and must show their changes.
  ASSERT_TRUE(k);
  EXPECT_EQ(k->GetIntegerValue("Count").value_or(0), 16u);
  EXPECT_EQ(k->GetStringsValue("List").value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"x", "y"}));

  // Errors: a missing key or value, bad data (nothing created), an existing value without /f.
  auto missing = exec::Run({.program = "reg", .args = {"query", R"(HKCU\Software\Nope)"}});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->exitCode, 1);
  // This run keeps the streams apart, which shows that the message goes to standard error and that
  // standard output stays empty. Through tool() the same text would be in out.
  EXPECT_EQ(missing->out, "");
  EXPECT_EQ(missing->err, "错误: 系统找不到指定的注册表项或值。\r\n");
  EXPECT_EQ(tool("reg", {"query", key, "/v", "Nope"}).exitCode, 1);
  EXPECT_EQ(tool("reg", {"add", R"(HKCU\Software\New)", "/v", "n", "/t", "REG_DWORD", "/d", "12x"}).exitCode, 1);
  // The data 12x is not a number as a whole, and it is rejected before the key is created;
  // otherwise an empty key New would be left here.
  EXPECT_FALSE(reg::OpenKey(reg::HKCU, R"(Software\New)", reg::Read));
  // With no /f and nothing on standard input the overwrite prompt counts as declined. The same
  // command with Yes on its input, further down, goes through.
  auto noForce = tool("reg", {"add", key, "/v", "Name", "/d", "changed"});
  EXPECT_EQ(noForce.exitCode, 1);
  EXPECT_THAT(noForce.out, HasSubstr("操作已取消"));
  EXPECT_EQ(k->GetStringValue("Name").value_or(""), "a b");
  EXPECT_EQ(tool("reg", {"add", key, "/v", "Name", "/d", "changed"}, "Yes\r\n").exitCode, 0);
  EXPECT_EQ(k->GetStringValue("Name").value_or(""), "changed");
  // A path that names another computer is refused as an invalid key name instead of being looked
  // up in the local hive.
  EXPECT_THAT(tool("reg", {"query", R"(\\other\HKLM\Software)"}).out, HasSubstr("无效项名"));
}

TEST_F(ToolsTest, RegWritesToTheMachineHiveNeedElevation) {
  auto o = tool("reg", {"add", R"(HKLM\Software\Veltrane)", "/v", "x", "/d", "1", "/f"});
  EXPECT_EQ(o.exitCode, 1);
  EXPECT_EQ(o.out, "错误: 拒绝访问。\r\n");
  // The two adds are identical, so elevation alone decides between refusal and success. It is
  // changed in the middle of the test and must take effect on the next run.
  m_.SetElevated(true);
  EXPECT_EQ(tool("reg", {"add", R"(HKLM\Software\Veltrane)", "/v", "x", "/d", "1", "/f"}).exitCode, 0);
}

TEST_F(ToolsTest, RegExportWritesARegistryScriptAndRefusesToOverwrite) {
  // Seeding puts the entry straight into the 32-bit branch without going through reg, so this test
  // needs no elevation. Backslashes inside the quoted values are doubled because the text is a
  // registry script.
  ASSERT_TRUE(reg::Seed(R"([HKEY_LOCAL_MACHINE\SOFTWARE\WOW6432Node\Microsoft\Windows\CurrentVersion\Uninstall\{GONE}]
"DisplayName"="Gone App"
"UninstallString"="C:\\Program Files (x86)\\Gone\\unins000.exe"
)"));
  m_.Mkdir(R"(C:\Backups)");
  const std::string file = R"(C:\Backups\gone.reg)";
  // The arguments the orphan clean uses for a 32-bit entry.
  auto o = tool(R"(C:\Windows\System32\reg.exe)",
                {"export", R"(HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\{GONE})", file, "/y", "/reg:32"});
  EXPECT_EQ(o.exitCode, 0) << o.out;
  EXPECT_EQ(o.out, "操作成功完成。\r\n");
  std::string script = fromUtf16File(m_.Host(file));
  EXPECT_TRUE(text::HasPrefix(script, "Windows Registry Editor Version 5.00\r\n")) << script;
  // The command names the plain Software path and /reg:32 leads it to WOW6432Node. The script must
  // carry that real path, so that an import puts the key back in the same branch.
  EXPECT_THAT(script, HasSubstr(
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{GONE}]\r\n"));
  EXPECT_THAT(script, HasSubstr("\"DisplayName\"=\"Gone App\"\r\n"));

  // Without /y an existing file stays as it is.
  m_.Write(file, "keep");
  auto again = tool("reg", {"export", R"(HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\{GONE})", file,
                            "/reg:32"});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_EQ(*fs::ReadFile(file), "keep");

  // The 64-bit view has no such key.
  auto wrongView = tool("reg", {"export", R"(HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\{GONE})",
                                R"(C:\Backups\other.reg)", "/y"});
  EXPECT_EQ(wrongView.exitCode, 1);
  EXPECT_EQ(wrongView.out, "错误: 系统找不到指定的注册表项或值。\r\n");
  // A failed export leaves no file behind, not even an empty one.
  EXPECT_FALSE(fs::Exists(R"(C:\Backups\other.reg)"));
}

TEST_F(ToolsTest, RegDeleteAndImport) {
  const std::string key = R"(HKCU\Software\Veltrane)";
  // Adding a value to Sub also creates the parent key. Both adds are fatal on failure because the
  // deletes below would prove nothing without them.
  ASSERT_EQ(tool("reg", {"add", key + R"(\Sub)", "/v", "a", "/d", "1", "/f"}).exitCode, 0);
  ASSERT_EQ(tool("reg", {"add", key, "/v", "b", "/d", "2", "/f"}).exitCode, 0);

  EXPECT_EQ(tool("reg", {"delete", key, "/v", "b", "/f"}).exitCode, 0);
  EXPECT_EQ(tool("reg", {"query", key, "/v", "b"}).exitCode, 1);
  // Without /f and without a Yes the key stays.
  EXPECT_EQ(tool("reg", {"delete", key}).exitCode, 1);
  // The subkey is what gets queried: a declined delete must leave the tree below the key untouched
  // too.
  EXPECT_EQ(tool("reg", {"query", key + R"(\Sub)"}).exitCode, 0);
  // A key goes with everything below it; the second time it is not found.
  auto del = tool("reg", {"delete", key, "/f"});
  EXPECT_EQ(del.exitCode, 0);
  EXPECT_EQ(del.out, "操作成功完成。\r\n");
  EXPECT_EQ(tool("reg", {"query", key}).exitCode, 1);
  auto twice = tool("reg", {"delete", key, "/f"});
  EXPECT_EQ(twice.exitCode, 1);
  EXPECT_EQ(twice.out, "错误: 系统找不到指定的注册表项或值。\r\n");

  // Import brings it back from a script, here named relative to the working folder.
  m_.Write(R"(C:\Backups\v.reg)",
           "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\Veltrane]\r\n\"b\"=\"2\"\r\n");
  // The relative name v.reg is resolved against .dir, giving C:\Backups\v.reg. tool() has no
  // parameter for the folder, hence the direct call.
  auto imp = exec::Run({.program = "reg", .args = {"import", "v.reg"}, .dir = R"(C:\Backups)", .combineOutput = true});
  ASSERT_TRUE(imp);
  EXPECT_EQ(imp->exitCode, 0) << imp->out;
  auto k = reg::OpenKey(reg::HKCU, R"(Software\Veltrane)", reg::Read);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->GetStringValue("b").value_or(""), "2");
  m_.Write(R"(C:\Backups\bad.reg)", "not a registry script");
  EXPECT_EQ(tool("reg", {"import", R"(C:\Backups\bad.reg)"}).exitCode, 1);
  // A key past the depth limit is refused, saying so.
  std::string deep = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\Deep";
  // Software and Deep are two levels and the loop adds kMaxDepth - 1 more, which makes kMaxDepth +
  // 1: 513 levels against the limit of 512 named in the message, the smallest excess.
  for (size_t i = 1; i < reg::kMaxDepth; ++i) deep += "\\d";
  m_.Write(R"(C:\Backups\deep.reg)", deep + "]\r\n");
  auto refused = tool("reg", {"import", R"(C:\Backups\deep.reg)"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.out, "错误: 访问注册表时出错。\r\n注册表脚本第 3 行：注册表项层级超过 512 层，没有导入\r\n");
  // The refusal comes before any level is created, so not even the top of the deep path exists.
  EXPECT_FALSE(reg::OpenKey(reg::HKCU, R"(Software\Deep)", reg::Read));
}

TEST_F(ToolsTest, ToolsAreServedInProcessWhateverTheDiskHolds) {
  // Places a script at each tool's own path and makes it executable. If the runner started what is
  // on the disk, the output would be the word impostor instead of the tool's message. The checks
  // below use a bare name and then a full path in another case.
  for (const char* name : {"reg.exe", "schtasks.exe"}) {
    std::string path = std::string(R"(C:\Windows\System32\)") + name;
    m_.Write(path, "#!/bin/sh\necho impostor\n");
    chmod(m_.Host(path).c_str(), 0755);
  }
  EXPECT_EQ(tool("reg", {"add", R"(HKCU\Software\X)", "/f"}).out, "操作成功完成。\r\n");
  EXPECT_EQ(tool(R"(c:\windows\system32\SCHTASKS.EXE)", {"/Query", "/TN", "none"}).out,
            "错误: 系统找不到指定的文件。\r\n");
}

// What the scheduled auto-clean sends and what it reads back.
TEST_F(ToolsTest, SchtasksCreateQueryDelete) {
  const std::string name = "Qarvel电脑管家-定时清理";
  // The program path contains spaces, so it carries its own quotes inside the one /TR argument.
  // The closing quote is where the command ends and the arguments begin, as the Command and
  // Arguments elements below show.
  const std::string tr = R"("C:\Program Files\Veltrane\veltrane.exe" --auto-clean)";
  auto create = [&](const std::string& at) {
    return tool("schtasks.exe",
                {"/Create", "/TN", name, "/SC", "DAILY", "/ST", at, "/TR", tr, "/F", "/RL", "LIMITED"});
  };
  auto c = create("03:05");
  EXPECT_EQ(c.exitCode, 0) << c.out;
  EXPECT_THAT(c.out, HasSubstr("成功"));

  auto startTime = [](const std::string& xml) {
    std::string boundary;
    RE2::PartialMatch(xml, R"(<StartBoundary>(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)</StartBoundary>)", &boundary);
    // In a boundary such as 2000-01-01T03:05:00 the time starts at index 11, so five characters
    // give 03:05. Without a match the string stays empty, and the length check returns an empty
    // text instead of letting substr throw.
    return boundary.size() >= 16 ? boundary.substr(11, 5) : "";
  };
  auto q = exec::Run({.program = "schtasks", .args = {"/Query", "/TN", name, "/XML"}});
  ASSERT_TRUE(q);
  EXPECT_EQ(q->exitCode, 0);
  EXPECT_THAT(q->out, HasSubstr("<Task"));
  EXPECT_EQ(startTime(q->out), "03:05");
  EXPECT_THAT(q->out, HasSubstr(R"(<Command>"C:\Program Files\Veltrane\veltrane.exe"</Command>)"));
  EXPECT_THAT(q->out, HasSubstr("<Arguments>--auto-clean</Arguments>"));
  EXPECT_THAT(q->out, HasSubstr("<RunLevel>LeastPrivilege</RunLevel>"));

  // /F replaces; without it the old task stays.
  EXPECT_EQ(create("22:30").exitCode, 0);
  // No /F and no answer on standard input, so the replacement is declined. The query that follows
  // must show 22:30: the second create took effect and this one did not.
  auto noForce = tool("schtasks", {"/Create", "/TN", name, "/SC", "DAILY", "/ST", "01:00", "/TR", tr});
  EXPECT_EQ(noForce.exitCode, 1);
  auto q2 = tool("schtasks", {"/Query", "/TN", name, "/XML"});
  EXPECT_EQ(startTime(q2.out), "22:30");

  // One file per task in the state folder, no temp file left over.
  std::vector<std::string> files;
  // StateDir is a host path, so the standard library lists it directly. The task was created twice
  // and refused once, yet one file under the task's unchanged name is all that may be there.
  for (auto& e : std::filesystem::directory_iterator(m_.StateDir() + "/tasks")) files.push_back(e.path().filename());
  EXPECT_EQ(files, std::vector<std::string>{name + ".xml"});

  auto del = tool("schtasks", {"/Delete", "/TN", name, "/F"});
  EXPECT_EQ(del.exitCode, 0);
  EXPECT_THAT(del.out, HasSubstr("成功"));
  // /F skips the confirmation only; deleting a task that is gone still fails.
  auto del2 = tool("schtasks", {"/Delete", "/TN", name, "/F"});
  EXPECT_EQ(del2.exitCode, 1);
  EXPECT_THAT(del2.out, HasSubstr("找不到"));
  EXPECT_EQ(tool("schtasks", {"/Query", "/TN", name, "/XML"}).exitCode, 1);
}

TEST_F(ToolsTest, SchtasksRefusesBadInput) {
  // Each row ends with exit code 1, so want holds a piece of the message that tells which check
  // refused the command. For example, 24:00 is past the last valid start time 23:59, and the
  // 300-character command is over the limit of 261 that the message names.
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"/Create", "/TN", "t", "/SC", "DAILY", "/ST", "24:00", "/TR", "x.exe", "/F"}, "开始时间"},
      {{"/Create", "/TN", "t", "/SC", "DAILY", "/ST", "03:00", "/TR", "x.exe", "/F", "/RL", "HIGHEST"}, "拒绝访问"},
      {{"/Create", "/TN", R"(..\..\escape)", "/SC", "DAILY", "/TR", "x.exe", "/F"}, "语法不正确"},
      {{"/Create", "/TN", "t", "/SC", "DAILY", "/TR", std::string(300, 'x'), "/F"}, "261"},
      {{"/Create", "/TN", "t", "/SC", "YEARLY", "/TR", "x.exe", "/F"}, "/SC"},
      {{"/Create", "/SC", "DAILY", "/TR", "x.exe"}, "/TN"},
      {{"/Frobnicate"}, "无效参数"},
  };
  for (auto& c : cases) {
    auto o = tool("schtasks", c.args);
    EXPECT_EQ(o.exitCode, 1) << c.args[0];
    EXPECT_THAT(o.out, HasSubstr(c.want));
  }
  // A refused create must not leave a task file behind for the name t.
  EXPECT_FALSE(std::filesystem::exists(m_.StateDir() + "/tasks/t.xml"));
  EXPECT_FALSE(std::filesystem::exists(m_.StateDir() + "/escape.xml"));
}

TEST_F(ToolsTest, SchtasksRunStartsTheTaskCommandAndXmlImport) {
  // A task defined by an XML file in UTF-16, as exported tasks are.
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<Task version=\"1.2\">\r\n<Triggers><LogonTrigger>"
      "<Enabled>true</Enabled></LogonTrigger></Triggers>\r\n<Actions><Exec>"
      "<Command>\"C:\\Program Files\\Veltrane\\veltrane.exe\"</Command>"
      "<Arguments>--auto-clean \"two words\"</Arguments></Exec></Actions>\r\n</Task>\r\n";
  std::u16string u = text::ToUTF16(xml);
  // The byte order mark goes first, then each unit with its low byte first, so the letter T is
  // written as 54 00. This is the reverse of fromUtf16File.
  std::string bytes = "\xFF\xFE";
  for (char16_t ch : u) {
    bytes += char(ch & 0xFF);
    bytes += char(ch >> 8);
  }
  m_.Write(R"(C:\t.xml)", bytes);
  ASSERT_EQ(tool("schtasks", {"/Create", "/TN", "Imported", "/XML", R"(C:\t.xml)"}).exitCode, 0);

  // An empty reply stands in for the task's program, so nothing is started on the host. nullopt
  // leaves other commands, here schtasks itself, to their normal handling. The recorder is set up
  // after the import so that the /Create run is not among the recorded commands.
  Recorder rec([](const Command& c) -> std::optional<HookReply> {
    if (text::HasSuffixFold(c.program, "veltrane.exe")) return HookReply{};
    return std::nullopt;
  });
  // The task was created as Imported; the lower-case name must find it.
  auto r = tool("schtasks", {"/Run", "/TN", "imported"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_THAT(r.out, HasSubstr("成功"));
  auto argvs = rec.Argvs();
  ASSERT_EQ(argvs.size(), 2u);  // schtasks itself, then the task's program
  // The quotes around the command are removed before the start, and the quoted "two words" stays a
  // single argument.
  EXPECT_EQ(argvs[1], (std::vector<std::string>{R"(C:\Program Files\Veltrane\veltrane.exe)", "--auto-clean",
                                                "two words"}));
  EXPECT_TRUE(rec.Commands()[1].hidden);
}

// Explorer and the URL handler hand the desktop's opener one host path or URL, whatever the text holds.
TEST_F(ToolsTest, ExplorerAndUrlHandlerOpenOneHostTarget) {
  // The name has spaces, a comma, an apostrophe and an ampersand. Cutting the argument at every
  // comma, or passing it through a shell, would break the path.
  m_.Write(R"(C:\Users\u\A b, c'd&e\f g.txt)", "x");
  std::vector<std::string> opened;
  shell::ScopedOpenHook openHook([&](const std::string& t) -> Status {
    opened.push_back(t);
    return Ok();
  });
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string opened;  // empty: nothing opened, exit 1
  };
  const std::string folder = m_.Host(R"(C:\Users\u\A b, c'd&e)");
  // With /select the folder that holds the item is opened, so selecting a folder opens its parent;
  // without it the folder itself is opened. The first row is typed in lower case and must still
  // give the host's spelling. The handler passes on the web address unchanged and existing files
  // as host paths, but refuses file: and ms-settings: addresses and other DLL entries.
  const Case cases[] = {
      {"explorer.exe", {R"(/select,c:\users\u\A b, c'd&e\f g.txt)"}, folder},
      {"explorer", {R"(/SELECT,C:\Users\u\A b, c'd&e)"}, m_.Host(R"(C:\Users\u)")},
      {"explorer.exe", {R"(C:\Users\u\A b, c'd&e)"}, folder},
      {"explorer.exe", {R"(/select,C:\Users\u\missing.txt)"}, ""},
      {"explorer.exe", {}, ""},
      {"rundll32.exe", {"url.dll,FileProtocolHandler", R"(C:\Users\u\A b, c'd&e\f g.txt)"},
       m_.Host(R"(C:\Users\u\A b, c'd&e\f g.txt)")},
      {"rundll32", {"url.dll,FileProtocolHandler", "https://example.invalid/a?b=1&c=2"},
       "https://example.invalid/a?b=1&c=2"},
      {"rundll32", {"url.dll,FileProtocolHandler", R"(C:\nope.txt)"}, ""},
      {"rundll32", {"url.dll,FileProtocolHandler", "file:///etc/passwd"}, ""},
      {"rundll32", {"url.dll,FileProtocolHandler", "ms-settings:privacy"}, ""},
      {"rundll32", {"shell32.dll,Control_RunDLL"}, ""},
  };
  for (const Case& c : cases) {
    // The hook appends to this one list for all rows, so it is emptied before each run.
    opened.clear();
    Output o = tool(c.program, c.args);
    // Names the row in the failures reported below; the check for empty arguments keeps args[0]
    // from reading an empty vector.
    SCOPED_TRACE(c.program + " " + (c.args.empty() ? "" : c.args[0]));
    if (c.opened.empty()) {
      EXPECT_EQ(o.exitCode, 1);
      EXPECT_THAT(opened, ::testing::IsEmpty());
    } else {
      EXPECT_EQ(o.exitCode, 0) << o.out;
      EXPECT_THAT(opened, ::testing::ElementsAre(c.opened));
    }
  }
  // Replaces the opener while the hook stays in place. The folder exists, so the failure can come
  // from the opener alone, and its text must reach the tool's output.
  openHook.Set([](const std::string&) -> Status { return Fail("启动 xdg-open 失败：No such file or directory"); });
  Output o = tool("explorer.exe", {R"(C:\Users\u)"});
  EXPECT_EQ(o.exitCode, 1);
  EXPECT_THAT(o.out, HasSubstr("xdg-open"));
}

TEST_F(ToolsTest, RobocopyCopiesTreesWithLinksAsLinksAndReportsFailures) {
  m_.AddDrive('D');
  m_.Write(R"(C:\src\a.txt)", "alpha");
  m_.Write(R"(C:\src\sub\b.bin)", std::string(5000, 'b'));
  m_.Mkdir(R"(C:\src\empty)");
  m_.Write(R"(C:\outside\secret.txt)", "s");
  // The link is made on the host and leads out of the source tree, so a copy that followed it
  // would bring secret.txt along.
  std::filesystem::create_symlink(m_.Host(R"(C:\outside)"), m_.Host(R"(C:\src)") + "/out-link");
  // /E includes empty folders. One retry without a wait keeps the refused copy below quick, and
  // the /N switches silence the listing, so a good run prints nothing.
  const std::vector<std::string> quiet = {"/E", "/R:1", "/W:0", "/NFL", "/NDL", "/NJH", "/NJS", "/NC", "/NS"};
  auto args = [&](std::string from, std::string to) {
    std::vector<std::string> a{std::move(from), std::move(to)};
    a.insert(a.end(), quiet.begin(), quiet.end());
    return a;
  };

  Output o = tool("robocopy", args(R"(C:\src)", R"(D:\dst)"));
  // Robocopy's exit code is a set of flags, not zero for success: 1 means files were copied, 2
  // that the destination has extra files, 8 that some copies failed, and 16 a fatal error.
  EXPECT_EQ(o.exitCode, 1) << o.out;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(fs::ReadFile(R"(D:\dst\sub\b.bin)").value_or("").size(), 5000u);
  EXPECT_TRUE(fs::IsDir(R"(D:\dst\empty)"));
  auto link = fs::Lstat(R"(D:\dst\out-link)");
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->IsLink());  // the link itself, never what it leads to
  // Reading through the copied link may well find secret.txt at its target. This fails only if the
  // file is reachable and out-link is not a link, which would mean the contents were copied.
  EXPECT_FALSE(fs::Exists(R"(D:\dst\out-link\secret.txt)") && !fs::Lstat(R"(D:\dst\out-link)")->IsLink());
  // The copy keeps the modification time; the next run relies on it to find nothing new and return
  // 0.
  EXPECT_EQ(fs::Stat(R"(D:\dst\a.txt)")->mtime, fs::Stat(R"(C:\src\a.txt)")->mtime);

  // Nothing new: 0; an extra file in the destination: 2.
  EXPECT_EQ(tool("robocopy", args(R"(C:\src)", R"(D:\dst)")).exitCode, 0);
  m_.Write(R"(D:\dst\extra.txt)", "x");
  EXPECT_EQ(tool("robocopy", args(R"(C:\src)", R"(D:\dst)")).exitCode, 2);

  // A refused file fails the copy with 8 and robocopy's error line; the rest is copied.
  {
    // The fault ends with this block, so later reads and copies are not affected. The result goes
    // into the outer o, which outlives the block.
    fs::FaultScope refused(R"(C:\src\sub\b.bin)", fs::Fault::kAccessDenied);
    o = tool("robocopy", args(R"(C:\src)", R"(D:\dst2)"));
  }
  // 9 is 8 for the refused file plus 1 for the files that were copied.
  EXPECT_EQ(o.exitCode, 9) << o.out;
  EXPECT_THAT(o.out, HasSubstr(R"(错误 5 (0x00000005) 正在复制文件 C:\src\sub\b.bin)"));
  EXPECT_EQ(fs::ReadFile(R"(D:\dst2\a.txt)").value_or(""), "alpha");

  // Each of these is fatal and gives 16 before anything is written, so D:\x must not exist
  // afterwards. The #3 in the second row counts arguments from one: source, destination, then
  // /MOVE.
  struct {
    std::vector<std::string> argv;
    int code;
    const char* text;
  } bad[] = {
      {args(R"(C:\nope)", R"(D:\x)"), 16, "正在访问源目录"},
      {{R"(C:\src)", R"(D:\x)", "/MOVE"}, 16, "无效参数 #3"},
      {{R"(C:\src)"}, 16, "需要源目录和目标目录"},
      {{R"(C:\src)", R"(D:\x)", "/R:x"}, 16, "无效参数"},
  };
  for (auto& c : bad) {
    o = tool("robocopy", c.argv);
    EXPECT_EQ(o.exitCode, c.code) << o.out;
    EXPECT_THAT(o.out, HasSubstr(c.text));
  }
  EXPECT_FALSE(fs::Exists(R"(D:\x)"));
}

// Many small files into a new folder: no folder listing per file, yet names differing only in case
// still land on one file, as on Windows.
TEST_F(ToolsTest, RobocopyIntoANewFolderListsNoFolderPerFileAndKeepsCaseTwinsOne) {
  m_.AddDrive('D');
  for (int i = 0; i < 50; i++) m_.Write(fmt::format(R"(C:\src\sub\f{:02}.dll)", i), "x");
  m_.Write(R"(C:\src\sub\Twin.txt)", "upper");
  // The temporary stream is closed at the end of this statement, so the text is on the disk before
  // the copy starts.
  std::ofstream(m_.Host(R"(C:\src\sub)") + "/twin.txt") << "lower";  // only the host can make this
  uint64_t before = fs::ResolveCount();
  Output o = tool("robocopy", {R"(C:\src)", R"(D:\dst)", "/E", "/R:0", "/W:0", "/NJH", "/NJS", "/NDL", "/NFL"});
  // The counter only has meaning as a difference. Fifty numbered files and two twins are copied,
  // so one listing per file would add at least 52.
  EXPECT_LT(fs::ResolveCount() - before, 10u);
  EXPECT_EQ(o.exitCode, 9) << o.out;  // the second twin finds the first there
  EXPECT_THAT(o.out, HasSubstr("错误 80"));
  auto names = fs::List(R"(D:\dst\sub)");
  ASSERT_TRUE(names);
  // 52 source files give 51 names, because the twins share one. Which of them arrived first is not
  // checked.
  EXPECT_EQ(names->size(), 51u);
  EXPECT_EQ(fs::ReadFile(R"(D:\dst\sub\f49.dll)").value_or(""), "x");
}

TEST_F(ToolsTest, JunctionsLeadToTheirFolderAndGoAlone) {
  m_.AddDrive('D');
  m_.Write(R"(D:\real\f.txt)", "data");
  struct {
    const char* path;
    const char* target;
    Errc code;
  } refused[] = {
      {R"(C:\j)", R"(real)", Errc::kInvalid},
      {R"(C:\j)", R"(D:\missing)", Errc::kNotFound},
      {R"(C:\Users)", R"(D:\real)", Errc::kExists},
  };
  // Makes the last row's path an existing folder, so it has to be in place before the loop.
  m_.Mkdir(R"(C:\Users)");
  for (auto& c : refused) {
    auto st = fs::MakeJunction(c.path, c.target);
    ASSERT_FALSE(st) << c.path;
    EXPECT_TRUE(st.error().Is(c.code)) << c.path << ": " << st.error().text();
  }
  ASSERT_TRUE(fs::MakeJunction(R"(C:\Apps & 100%)", R"(D:\real)"));
  EXPECT_TRUE(fs::Lstat(R"(C:\Apps & 100%)")->IsLink());
  // Reads through the junction with both the link and the file name in another case.
  EXPECT_EQ(fs::ReadFile(R"(C:\apps & 100%\F.TXT)").value_or(""), "data");
  EXPECT_EQ(fs::Canonical(R"(C:\Apps & 100%)").value_or(""), R"(D:\real)");
  ASSERT_TRUE(fs::RemoveJunction(R"(C:\Apps & 100%)"));
  EXPECT_FALSE(fs::Exists(R"(C:\Apps & 100%)"));
  // Removing the junction took away the link alone; the file in its target folder is still there.
  EXPECT_EQ(fs::ReadFile(R"(D:\real\f.txt)").value_or(""), "data");
  // A real folder goes only when empty, never with its contents.
  auto st = fs::RemoveJunction(R"(D:\real)");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(Errc::kNotEmpty));
  m_.Mkdir(R"(D:\empty)");
  // An ordinary folder is accepted too, as long as it is empty.
  EXPECT_TRUE(fs::RemoveJunction(R"(D:\empty)"));
}

}  // namespace
}  // namespace veltrane::platform::exec
