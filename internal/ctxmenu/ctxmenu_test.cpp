/*
 * Tests the text rules on their own, then listing and switching against a seeded registry. The
 * seed gives one CLSID to several rows in different spellings, so the tests can see that rows are
 * matched by normalized CLSID and not by key name. The switching tests read the user's Blocked key
 * directly as well as through List, which separates what was written from how it is interpreted.
 */
#include "internal/ctxmenu/ctxmenu.h"

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "testing/fake_machine.h"

namespace veltrane::ctxmenu {
namespace {

namespace reg = platform::reg;

// Both constants are in the form normalizeCLSID returns, braces and upper case, so they compare
// directly with Item::clsid and with the value names Set writes.
constexpr const char* kAcme = "{D3A3C1A0-1111-2222-3333-444455556666}";
constexpr const char* kTool = "{0AB1C2D3-AAAA-BBBB-CCCC-DDDDEEEEFFFF}";

class CtxmenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One handler for files and folders (stored without braces, in lower case), one without a
    // CLSID, a user's handler, and a block that lies under the machine's hive, where it counts for
    // nothing.
    ASSERT_TRUE(reg::Seed(R"([HKEY_LOCAL_MACHINE\Software\Classes\*\shellex\ContextMenuHandlers\Zeta]
@="d3a3c1a0-1111-2222-3333-444455556666"
[HKEY_LOCAL_MACHINE\Software\Classes\*\shellex\ContextMenuHandlers\alpha]
@="{0ab1c2d3-aaaa-bbbb-cccc-ddddeeeeffff}"
[HKEY_LOCAL_MACHINE\Software\Classes\Directory\shellex\ContextMenuHandlers\Acme]
@=" {d3a3c1a0-1111-2222-3333-444455556666} "
[HKEY_LOCAL_MACHINE\Software\Classes\Directory\Background\shellex\ContextMenuHandlers\Plain]
[HKEY_LOCAL_MACHINE\Software\Classes\CLSID\{D3A3C1A0-1111-2222-3333-444455556666}\InProcServer32]
@="\"C:\\Program Files\\Acme\\menu.dll\""
[HKEY_LOCAL_MACHINE\Software\Microsoft\Windows\CurrentVersion\Shell Extensions\Blocked]
"{0AB1C2D3-AAAA-BBBB-CCCC-DDDDEEEEFFFF}"=""
[HKEY_CURRENT_USER\Software\Classes\Directory\Background\shellex\ContextMenuHandlers\ Mine]
@="{0AB1C2D3-AAAA-BBBB-CCCC-DDDDEEEEFFFF}"
)"));
  }

  // The placeholder texts keep a key that was never created, or cannot be read, distinct from a
  // key that exists with no values; an empty vector means only the last.
  std::vector<std::string> blockedNames() {
    auto k = reg::OpenKey(reg::HKCU, kBlockedKey, reg::Read);
    if (!k) return {"(no key)"};
    return k->ReadValueNames().value_or(std::vector<std::string>{"(unreadable)"});
  }
  std::vector<std::string> blockedRows() {
    std::vector<std::string> out;
    for (const auto& i : List())
      if (i.blocked) out.push_back(i.key);
    return out;
  }

  testing::FakeMachine m;
};

TEST(CtxmenuText, NamesAndCLSIDs) {
  EXPECT_EQ(cleanName("\x01\x02"), "\x01\x02") << "nothing left: the raw name";
  // The bell, U+FFFD, U+E000 and the lone 0xFF byte are dropped first and the outer spaces trimmed
  // afterwards; the space between the words stays. The literal is split after \x07 because a hex
  // escape would otherwise take in the A and c that follow.
  EXPECT_EQ(cleanName(" \x07" "Acme\xEF\xBF\xBD \xEE\x80\x80Menu\xFF "), "Acme Menu");
  EXPECT_EQ(normalizeCLSID(" d3a3c1a0-1111-2222-3333-444455556666 "), kAcme);
  // An opening brace alone prevents wrapping, so the closing one is not supplied. Rejecting such
  // text is left to isGUID.
  EXPECT_EQ(normalizeCLSID("{abc"), "{ABC");
  EXPECT_EQ(normalizeCLSID(" \t"), "");
  EXPECT_TRUE(isGUID(kAcme));
  // In order: a digit short, a digit too many, a non-hexadecimal G, an underscore where a dash
  // belongs, no braces, two path-like texts and the empty string.
  for (const char* bad : {"{D3A3C1A0-1111-2222-3333-44445555666}", "{D3A3C1A0-1111-2222-3333-4444555566667}",
                          "{G3A3C1A0-1111-2222-3333-444455556666}", "{D3A3C1A0_1111-2222-3333-444455556666}",
                          "D3A3C1A0-1111-2222-3333-444455556666", "{X}\\EVIL", "{..\\X}", ""})
    EXPECT_FALSE(isGUID(bad)) << bad;
}

TEST_F(CtxmenuTest, ListsMachineLocationsFirstEachInRegistryOrder) {
  // The stored registry takes no control characters in key names; private-use ones clean away alike.
  ASSERT_TRUE(reg::CreateKey(reg::HKCU, R"(Software\Classes\*\shellex\ContextMenuHandlers\)" "\xEE\x80\x80", reg::AllAccess));
  auto items = List();
  // Four machine rows and two user rows. The user's Directory location has no handlers key and is
  // skipped without an error.
  ASSERT_EQ(items.size(), 6u);
  std::vector<std::string> keys;
  for (const auto& i : items) keys.push_back(i.key);
  // alpha comes before Zeta although it was seeded after it, so the order is the registry's and
  // not that of creation. The key keeps the subkey name raw, including the leading space of "
  // Mine", while name is cleaned.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      R"(HKLM|Software\Classes\*\shellex\ContextMenuHandlers|alpha)",
                      R"(HKLM|Software\Classes\*\shellex\ContextMenuHandlers|Zeta)",
                      R"(HKLM|Software\Classes\Directory\shellex\ContextMenuHandlers|Acme)",
                      R"(HKLM|Software\Classes\Directory\Background\shellex\ContextMenuHandlers|Plain)",
                      "HKCU|Software\\Classes\\*\\shellex\\ContextMenuHandlers|\xEE\x80\x80",
                      R"(HKCU|Software\Classes\Directory\Background\shellex\ContextMenuHandlers| Mine)",
                  }));
  EXPECT_EQ(items[1].clsid, kAcme) << "braces and upper case";
  EXPECT_EQ(items[1].dll, R"("C:\Program Files\Acme\menu.dll")") << "as stored";
  EXPECT_EQ(items[1].scope, "文件 · 所有用户");
  EXPECT_TRUE(items[1].canToggle);
  // alpha has a CLSID, but no InProcServer32 key is seeded for it, so dll stays empty and the row
  // is still listed.
  EXPECT_EQ(items[0].dll, "");
  EXPECT_FALSE(items[0].blocked) << "a block under the machine's hive does not count";
  EXPECT_EQ(items[3].clsid, "");
  EXPECT_FALSE(items[3].canToggle);
  EXPECT_EQ(items[4].name, "\xEE\x80\x80") << "nothing left: the raw name";
  EXPECT_EQ(items[5].name, "Mine");
  EXPECT_EQ(items[5].scope, "桌面空白 · 当前用户");
}

TEST_F(CtxmenuTest, SwitchingGoesThroughTheUsersBlockedList) {
  ASSERT_TRUE(Set("d3a3c1a0-1111-2222-3333-444455556666", true));
  EXPECT_EQ(blockedNames(), (std::vector<std::string>{kAcme}));
  auto v = reg::OpenKey(reg::HKCU, kBlockedKey, reg::Read)->GetValue(kAcme);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->type, reg::SZ);
  EXPECT_EQ(v->data, "");
  // Zeta stores the CLSID without braces and Acme stores it with surrounding spaces; both
  // normalize to kAcme, so one value blocks both.
  EXPECT_EQ(blockedRows(), (std::vector<std::string>{R"(HKLM|Software\Classes\*\shellex\ContextMenuHandlers|Zeta)",
                                                      R"(HKLM|Software\Classes\Directory\shellex\ContextMenuHandlers|Acme)"}))
      << "two rows of one handler switch together";
  auto zeta = reg::OpenKey(reg::HKLM, R"(Software\Classes\*\shellex\ContextMenuHandlers\Zeta)", reg::Read);
  EXPECT_EQ(zeta->GetStringValue("").value(), "d3a3c1a0-1111-2222-3333-444455556666") << "the handler is untouched";

  ASSERT_TRUE(Set(kAcme, false));
  // Empty and not "(no key)": unblocking deletes the value and leaves the Blocked key in place.
  EXPECT_TRUE(blockedNames().empty());
  EXPECT_TRUE(Set(kTool, false)) << "switching on what is not blocked succeeds";

  // A lower-case name written by another program still counts as blocked.
  ASSERT_TRUE(reg::OpenKey(reg::HKCU, kBlockedKey, reg::SetValue)->SetStringValue("{0ab1c2d3-aaaa-bbbb-cccc-ddddeeeeffff}", ""));
  // alpha and the user's " Mine" share this CLSID, one row in each hive.
  EXPECT_EQ(blockedRows().size(), 2u);
}

TEST_F(CtxmenuTest, RefusesAnythingButAGUID) {
  EXPECT_EQ(Set("  ", true).error().text(), "这条没有 CLSID，不支持开关");
  // The blank CLSID is refused before CreateKey, so the key still does not exist.
  EXPECT_EQ(blockedNames(), (std::vector<std::string>{"(no key)"}));
  // One genuine block is in place first, so the loop would notice a value removed as well as one
  // added.
  ASSERT_TRUE(Set(kTool, true));
  for (bool off : {true, false}) {
    // Normalizing turns the first into "{..\X}" and wraps the thousand letters to 1002 characters,
    // against the 38 a GUID needs. The last begins with a valid GUID but is 40 characters long, so
    // a matching prefix is not enough.
    for (const std::string& bad : {std::string("..\\x"), std::string("{x}\\Evil"), std::string(1000, 'a'),
                                   std::string("{0AB1C2D3-AAAA-BBBB-CCCC-DDDDEEEEFFFF}\\x")}) {
      auto st = Set(bad, off);
      ASSERT_FALSE(st) << bad;
      EXPECT_EQ(st.error().text(), "CLSID 格式不对");
      EXPECT_EQ(blockedNames(), (std::vector<std::string>{kTool})) << bad;
    }
  }
}

}  // namespace
}  // namespace veltrane::ctxmenu
