/*
 * Checks the path functions with tables of inputs and exact expected texts, each test covering one
 * function or a group of related ones. A loop runs over each table and mostly compares with
 * EXPECT, so one failing row does not hide the rows after it. Where a function returns a Result,
 * an ASSERT first settles whether it holds a value or an error, and ends the test if it is the
 * wrong one. The tests share no state, so their order does not matter. Most paths with backslashes
 * are raw literals, which makes every backslash count as written.
 */
#include "base/winpath.h"

#include <gtest/gtest.h>

namespace veltrane::winpath {
namespace {

// Both members are views, which is enough because the rows are built from string literals that
// live as long as the program. A row made from a temporary std::string would dangle.
struct Pair {
  std::string_view in, want;
};

TEST(WinPath, Clean) {
  const Pair cases[] = {
      {"abc", "abc"},
      {"abc/def", R"(abc\def)"},
      {".", "."},
      {"..", ".."},
      {"../../abc", R"(..\..\abc)"},
      {"/abc", R"(\abc)"},
      {"/", R"(\)"},
      {"", "."},
      {"abc/def/", R"(abc\def)"},
      {"./", "."},
      {"../../", R"(..\..)"},
      {"abc//def//ghi", R"(abc\def\ghi)"},
      {"/./abc/def", R"(\abc\def)"},
      {"abc/.", "abc"},
      {"abc/def/../ghi/../jkl", R"(abc\jkl)"},
      {"abc/def/../..", "."},
      {"/abc/def/../../..", R"(\)"},
      {"abc/def/../../../ghi/jkl/../../../mno", R"(..\..\mno)"},
      {"/../abc", R"(\abc)"},
      {"a/../b:/../../c", R"(..\c)"},
      {"abc/../../././../def", R"(..\..\def)"},
      {"c:", "c:."},
      {R"(c:\)", R"(c:\)"},
      {R"(c:\abc)", R"(c:\abc)"},
      {R"(c:abc\..\..\.\.\..\def)", R"(c:..\..\def)"},
      {R"(c:\abc\def\..\..)", R"(c:\)"},
      {R"(c:\..\abc)", R"(c:\abc)"},
      {R"(c:..\abc)", R"(c:..\abc)"},
      {R"(c:\b:\..\..\..\d:)", R"(c:\d:)"},
      {"C:/a//b/../c/", R"(C:\a\c)"},
      {R"(\)", R"(\)"},
      {R"(\\i\..\c$)", R"(\c$)"},  // ".." cannot be part of a share name
      {R"(\\i\..\i\c$)", R"(\i\c$)"},
      {R"(\\host\share\foo\..\bar)", R"(\\host\share\bar)"},
      {"//host/share/foo/../baz", R"(\\host\share\baz)"},
      {R"(\\host\share\foo\..\..\..\..\bar)", R"(\\host\share\bar)"},
      {R"(\\.\C:\a\..\..\..\..\bar)", R"(\\.\C:\bar)"},
      {R"(\\.\C:\\\\a)", R"(\\.\C:\a)"},
      {R"(\\a\b\..\c)", R"(\\a\b\c)"},
      {R"(\\a\b)", R"(\\a\b)"},
      {R"(.\c:)", R"(.\c:)"},
      {R"(.\c:\foo)", R"(.\c:\foo)"},
      {R"(.\c:foo)", R"(.\c:foo)"},
      {"//abc", R"(\\abc)"},
      {"///abc", R"(\\\abc)"},
      {"//abc//", R"(\\abc\\)"},
      {R"(\\?\C:\)", R"(\\?\C:\)"},
      {R"(\\?\C:\a)", R"(\\?\C:\a)"},
      // Cleaning never moves an element with a colon to the front, nor makes a device path.
      {"a/../c:", R"(.\c:)"},
      {R"(a\..\c:)", R"(.\c:)"},
      {"a/../c:/a", R"(.\c:\a)"},
      {"a/../../c:", R"(..\c:)"},
      {"foo:bar", "foo:bar"},
      {"/a/../?" "?/a", R"(\.\??\a)"},
      {"中文/../目录/", "目录"},
  };
  // The input goes into the message because EXPECT_EQ prints the result and the expected text, but
  // not the argument that led to them.
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
}

// The volume comes back with backslashes but its letters as given: "//./unc/host" is recognized as
// a UNC device path and keeps its small "unc". Nothing after the share belongs to it, not even a
// trailing separator, while "\\host\" without a share keeps its own. A ".." in the host place, as
// in "\\..\x", means there is no volume at all.
TEST(WinPath, VolumeNameAndIsAbs) {
  const Pair vols[] = {
      {"c:/foo/bar", "c:"},
      {"c:", "c:"},
      {"2:", "2:"},
      {"", ""},
      {R"(\\\host)", R"(\\\host)"},
      {R"(\\\host\share)", R"(\\\host)"},
      {"//host", R"(\\host)"},
      {R"(\\host\)", R"(\\host\)"},
      {R"(\\host\share)", R"(\\host\share)"},
      {"//host/share/", R"(\\host\share)"},
      {R"(\\host\share\\foo\\\bar\\\\baz)", R"(\\host\share)"},
      {"//.", R"(\\.)"},
      {"//./", R"(\\.\)"},
      {"//./NUL", R"(\\.\NUL)"},
      {"//?/NUL", R"(\\?\NUL)"},
      {"/?" "?/NUL", R"(\??\NUL)"},
      {"//./a/b", R"(\\.\a)"},
      {"//./C:/a/b/c", R"(\\.\C:)"},
      {"//./UNC/host/share/a/b/c", R"(\\.\UNC\host\share)"},
      {"//./unc/host", R"(\\.\unc\host)"},
      {"//./UNC", R"(\\.\UNC)"},
      {R"(\\?\UNC\host\share\x)", R"(\\?\UNC\host\share)"},
      {R"(\\?\x)", R"(\\?\x)"},
      {R"(\\..\x)", ""},
      {R"(\x)", ""},
      {"x:y", "x:"},
  };
  for (const auto& c : vols) EXPECT_EQ(VolumeName(c.in), c.want) << c.in;

  // A drive needs a separator after it to be absolute, so "c:" and "c::" are not, while a share
  // such as "\\host\share" is absolute by itself. A leading separator without a volume is not
  // enough, since the path still depends on the current drive.
  struct Abs {
    std::string_view path;
    bool abs;
  } abs[] = {
      {R"(C:\)", true},       {R"(c\)", false},          {"c::", false},
      {"c:", false},          {"/", false},              {R"(\)", false},
      {R"(\Windows)", false}, {R"(c:a\b)", false},       {R"(c:\a\b)", true},
      {"c:/a/b", true},       {R"(\\host\share)", true}, {R"(\\host\share\foo)", true},
      {"//host/share/foo/bar", true}, {R"(\\?\a\b\c)", true}, {R"(\??\a\b\c)", true},
      {"", false},            {"a/b", false},
  };
  for (const auto& c : abs) EXPECT_EQ(IsAbs(c.path), c.abs) << c.path;
}

TEST(WinPath, Join) {
  struct Case {
    // A vector lets rows differ in length, down to none, and selects the vector overload of
    // JoinAll.
    std::vector<std::string> elems;
    std::string_view want;
  } cases[] = {
      {{}, ""},
      {{"", ""}, ""},
      {{"a", "", "b"}, R"(a\b)"},
      {{"directory", "file"}, R"(directory\file)"},
      {{R"(C:\Windows\)", "System32"}, R"(C:\Windows\System32)"},
      {{R"(C:\Windows\)", ""}, R"(C:\Windows)"},
      {{R"(C:\)", "Windows"}, R"(C:\Windows)"},
      {{"C:", "a"}, "C:a"},
      {{"C:", R"(a\b)"}, R"(C:a\b)"},
      {{"C:", "a", "b"}, R"(C:a\b)"},
      {{"C:", "", "", "b"}, "C:b"},
      {{"C:", ""}, "C:."},
      {{"C:", R"(\a)"}, R"(C:\a)"},
      {{"C:", "", R"(\a)"}, R"(C:\a)"},
      {{"C:.", "a"}, "C:a"},
      {{"C:a", "b", "d"}, R"(C:a\b\d)"},
      {{R"(\\host\share)", "foo"}, R"(\\host\share\foo)"},
      {{"//host/share", "foo/bar"}, R"(\\host\share\foo\bar)"},
      {{R"(\)", ""}, R"(\)"},
      {{R"(\)", "a", "b"}, R"(\a\b)"},
      {{R"(\\)", "a", "b"}, R"(\\a\b)"},
      {{R"(\)", R"(\\a\b)", "c"}, R"(\a\b\c)"},
      {{R"(\\a\)", "b", "c"}, R"(\\a\b\c)"},
      {{"//", "a"}, R"(\\a)"},
      {{R"(a:\b\c)", R"(x\..\y:\..\..\z)"}, R"(a:\b\z)"},
      {{R"(\)", R"(??\a)"}, R"(\.\??\a)"},
      {{R"(\\?\C:)", "a"}, R"(\\?\C:\a)"},
      {{R"(\\host\share\x:)", "a"}, R"(\\host\share\x:\a)"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinAll(c.elems), c.want) << c.elems.size();
  // Covers the template, which turns a mix of literals, std::string and std::string_view into
  // views and passes them to the span overload. The separator that ends the first element is not
  // doubled.
  EXPECT_EQ(Join("C:\\", "Users", std::string("me"), std::string_view("a.txt")), R"(C:\Users\me\a.txt)");
}

// Base ignores trailing separators and Dir does not: "x/" has the base "x", but "a/b/" has the
// directory "a\b", because what follows its last separator is empty.
TEST(WinPath, BaseDirExtSplit) {
  const Pair bases[] = {
      {"", "."},           {".", "."},          {"/.", "."},         {"/", R"(\)"},
      {"////", R"(\)"},    {"x/", "x"},         {"abc", "abc"},      {"abc/def", "def"},
      {"a/b/.x", ".x"},    {"a/b/c.", "c."},    {"a/b/c.x", "c.x"},  {R"(c:\)", R"(\)"},
      {"c:.", "."},        {R"(c:\a\b)", "b"},  {R"(c:a\b)", "b"},   {R"(\\host\share\)", R"(\)"},
      {R"(\\host\share\a)", "a"},               {R"(\\host\share\a\b)", "b"},
  };
  for (const auto& c : bases) EXPECT_EQ(Base(c.in), c.want) << c.in;

  // The last element is cut off before cleaning: "x/../y/b" becomes "x/../y/" and then "y". A root
  // keeps its separator, so the parent of "\\host\share\a" is "\\host\share\" with the backslash.
  const Pair dirs[] = {
      {"", "."},
      {".", "."},
      {"/", R"(\)"},
      {"a/b", "a"},
      {"a/b/", R"(a\b)"},
      {"x/../y/b", "y"},
      {R"(c:\)", R"(c:\)"},
      {"c:.", "c:."},
      {R"(c:\a\b)", R"(c:\a)"},
      {R"(c:a\b)", "c:a"},
      {R"(c:a\b\c)", R"(c:a\b)"},
      {R"(\\host\share)", R"(\\host\share)"},
      {R"(\\host\share\)", R"(\\host\share\)"},
      {R"(\\host\share\a)", R"(\\host\share\)"},
      {R"(\\host\share\a\b)", R"(\\host\share\a)"},
      {R"(\\\\)", R"(\\\\)"},
  };
  for (const auto& c : dirs) EXPECT_EQ(Dir(c.in), c.want) << c.in;

  // Only the last dot of the last element counts, so "path.pb.go" gives ".go" and the dot in
  // "a.dir/b" gives nothing. The case of the extension is kept.
  const Pair exts[] = {
      {"path.go", ".go"}, {"path.pb.go", ".go"}, {"a.dir/b", ""},  {R"(a.dir\b)", ""},
      {"a.dir/b.go", ".go"}, {"a.dir/", ""},     {R"(C:\x\setup.EXE)", ".EXE"},
  };
  for (const auto& c : exts) EXPECT_EQ(Ext(c.in), c.want) << c.in;

  // Nothing is cleaned or converted here, so forward slashes survive and dir and file together
  // give back the input. The cut never falls inside a volume: "c:foo" splits after the colon, and
  // "//host/share" is all directory with an empty file.
  struct SplitCase {
    std::string_view in, dir, file;
  } splits[] = {
      {"c:", "c:", ""},
      {"c:/", "c:/", ""},
      {"c:/foo", "c:/", "foo"},
      {"c:/foo/bar", "c:/foo/", "bar"},
      {"c:foo", "c:", "foo"},
      {"//host/share", "//host/share", ""},
      {"//host/share/foo", "//host/share/", "foo"},
      {R"(\\host\share\foo)", R"(\\host\share\)", "foo"},
      {"a", "", "a"},
  };
  for (const auto& c : splits) {
    auto [dir, file] = Split(c.in);
    EXPECT_EQ(dir, c.dir) << c.in;
    EXPECT_EQ(file, c.file) << c.in;
  }
}

// Both paths are cleaned, their common leading elements dropped, and one ".." written for each
// element left in base. From "a/b/c" to "a/c/d" only "a" is shared, so b and c give "..\..",
// followed by "c\d". Elements are compared whole, hence "..\cde" from "ab/cd" to "ab/cde", and
// without regard to case, while the result keeps the target's spelling. From ".." to "a" there is
// no answer, because it would need the name of the current directory.
TEST(WinPath, Rel) {
  struct Case {
    std::string_view base, target, want;  // want "err": no relative path exists
  } cases[] = {
      {"a/b", "a/b", "."},
      {"a/b/.", "a/b", "."},
      {"./a/b", "a/b", "."},
      {"ab/cd", "ab/cde", R"(..\cde)"},
      {"ab/cd", "ab/c", R"(..\c)"},
      {"a/b", "a/b/c/d", R"(c\d)"},
      {"a/b", "a/b/../c", R"(..\c)"},
      {"a/b/../c", "a/b", R"(..\b)"},
      {"a/b/c", "a/c/d", R"(..\..\c\d)"},
      {"a/b", "c/d", R"(..\..\c\d)"},
      {"a/b/c/d/", "a/b/", R"(..\..)"},
      {"../../a/b", "../../a/b/c/d", R"(c\d)"},
      {"/a/b", "/a/b/c/d", R"(c\d)"},
      {"/a/b/c", "/a/c/d", R"(..\..\c\d)"},
      {"/../../a/b", "/../../a/b/c/d", R"(c\d)"},
      {".", "a/b", R"(a\b)"},
      {".", "..", ".."},
      {"..", ".", "err"},
      {"..", "a", "err"},
      {"../..", "..", "err"},
      {"a", "/a", "err"},
      {"/a", "a", "err"},
      {R"(C:a\b\c)", "C:a/b/d", R"(..\d)"},
      {R"(C:\)", R"(D:\)", "err"},
      {"C:", "D:", "err"},
      {R"(C:\Projects)", R"(c:\projects\src)", "src"},
      {R"(C:\Projects)", R"(c:\projects)", "."},
      {R"(C:\Projects\a\..)", R"(c:\projects)", "."},
      {R"(\\host\share)", R"(\\host\share\file.txt)", "file.txt"},
      {R"(C:\Users\Me)", R"(c:\USERS\me\Desktop\新建.txt)", R"(Desktop\新建.txt)"},
  };
  for (const auto& c : cases) {
    auto r = Rel(c.base, c.target);
    if (c.want == "err") {
      // The message may read *r because it is evaluated only when the assertion fails, which is
      // when r holds a value. The ASSERT also has to come before r.error(), which needs a failed
      // Result.
      ASSERT_FALSE(r) << c.base << " " << c.target << " gave " << *r;
      // The error names the target first and shows both paths as passed, so "/a" keeps its forward
      // slash.
      EXPECT_EQ(r.error().text(), "Rel: can't make " + std::string(c.target) + " relative to " + std::string(c.base));
    } else {
      ASSERT_TRUE(r) << c.base << " " << c.target << ": " << r.error().text();
      EXPECT_EQ(*r, c.want) << c.base << " " << c.target;
    }
  }
}

// Each quote switches quoting on or off and is dropped, wherever it stands and even if it is never
// closed. In """a;b the three quotes leave quoting on, so "a;b" stays one element; with two it is
// off again and the list splits into "a" and "b". Empty elements and spaces are kept: ";" gives
// two empty texts, although an empty list gives none.
TEST(WinPath, SplitListAndSlashes) {
  struct Case {
    std::string_view in;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a;b;c", {"a", "b", "c"}},
      {";", {"", ""}},
      {R"("a")", {"a"}},
      {R"(";")", {";"}},
      {R"("a;b")", {"a;b"}},
      {R"(";";)", {";", ""}},
      {R"(;";")", {"", ";"}},
      {R"(a";"b)", {"a;b"}},
      {R"(a; ""b)", {"a", " b"}},
      {R"("a;b)", {"a;b"}},
      {R"(""a;b)", {"a", "b"}},
      {R"("""a;b)", {"a;b"}},
      {R"(""""a;b)", {"a", "b"}},
      {R"(a";b)", {"a;b"}},
      {R"(a;b";c)", {"a", "b;c"}},
      {R"("a";b";c)", {"a", "b;c"}},
      {R"(C:\Windows\system32;"C:\Program Files\x;y")", {R"(C:\Windows\system32)", R"(C:\Program Files\x;y)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitList(c.in), c.want) << c.in;

  // Only separators change; neither function cleans the path, and those already in the wanted form
  // stay.
  EXPECT_EQ(ToSlash(R"(C:\a\b/c)"), "C:/a/b/c");
  EXPECT_EQ(FromSlash(R"(C:/a/b\c)"), R"(C:\a\b\c)");
}

TEST(WinPath, CaseInsensitiveTests) {
  EXPECT_TRUE(HasPrefixFold(R"(C:\Users\Me)", R"(c:\users)"));
  EXPECT_TRUE(HasPrefixFold(R"(C:\Usersfoo)", R"(c:\users)"));  // plain text, no boundary
  EXPECT_FALSE(HasPrefixFold(R"(C:\Use)", R"(c:\users)"));

  // Cleaning comes before the comparison, so "D:\Work\..\Other" is not under "D:\Work". A root
  // such as "C:\" already ends in a separator, so "C:\x" counts as below it without another one,
  // while the drive-relative "C:x" does not. The rows with umlauts need folding by character, as
  // folding ASCII bytes alone would miss them.
  struct Case {
    std::string_view path, dir;
    bool under;
  } cases[] = {
      {R"(d:\work\a\b.exe)", R"(D:\Work)", true},
      {R"(D:\Workshop\x.exe)", R"(D:\Work)", false},
      {R"(D:\Work)", R"(d:\work\)", true},
      {"D:/Work/./a/../b", R"(D:\WORK)", true},
      {R"(D:\Work\..\Other)", R"(D:\Work)", false},
      {R"(C:\x)", R"(C:\)", true},
      {R"(C:x)", R"(C:\)", false},
      {R"(E:\x)", R"(C:\)", false},
      {R"(\\Host\Share\a)", R"(\\host\share)", true},
      {R"(C:\Users\ÄÖÜ\Desktop)", R"(c:\users\äöü)", true},
      {R"(C:\Users\ÄÖÜx)", R"(c:\users\äöü)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsUnder(c.path, c.dir), c.under) << c.path << " in " << c.dir;

  // A trailing separator, the kind of slash and a resolved ".." make no difference, but a longer
  // path is not equal to its parent.
  EXPECT_TRUE(EqualFold(R"(C:\Program Files\)", "c:/program files"));
  EXPECT_TRUE(EqualFold(R"(C:\a\..\B)", R"(c:\b)"));
  EXPECT_FALSE(EqualFold(R"(C:\a)", R"(C:\a\b)"));
}

TEST(WinPath, Match) {
  struct Case {
    std::string_view pattern, name;
    bool match;
    // Defaults to false so that only malformed patterns set it; for those rows match is not looked
    // at.
    bool bad = false;
  } cases[] = {
      {"abc", "abc", true},
      {"*", "abc", true},
      {"*c", "abc", true},
      {"a*", "a", true},
      {"a*", "abc", true},
      {R"(a*)", R"(ab\c)", false},
      {"a*", "ab/c", true},  // only \ is a separator to Match, as in Go
      {R"(a*\b)", R"(abc\b)", true},
      {R"(a*\b)", R"(a\c\b)", false},
      {R"(a*b*c*d*e*\f)", R"(axbxcxdxe\f)", true},
      {R"(a*b*c*d*e*\f)", R"(axbxcxdxexxx\f)", true},
      {R"(a*b*c*d*e*\f)", R"(axbxcxdxe\xxx\f)", false},
      {R"(a*b*c*d*e*\f)", R"(axbxcxdxexxx\fff)", false},
      {"a*b?c*x", "abxbbxdbxebxczzx", true},
      {"a*b?c*x", "abxbbxdbxebxczzy", false},
      {"ab[c]", "abc", true},
      {"ab[b-d]", "abc", true},
      {"ab[e-g]", "abc", false},
      {"ab[^c]", "abc", false},
      {"ab[^b-d]", "abc", false},
      {"ab[^e-g]", "abc", true},
      {R"(a\b)", R"(a\b)", true},  // no escapes: a backslash is itself
      {"a?b", "a☺b", true},
      {"a[^a]b", "a☺b", true},
      {"a???b", "a☺b", false},
      {"a[^a][^a][^a]b", "a☺b", false},
      {"[a-ζ]*", "α", true},
      {"*[a-ζ]", "A", false},
      {R"(a?b)", R"(a\b)", false},
      {R"(a*b)", R"(a\b)", false},
      {"*.TMP", "x.tmp", false},  // case-sensitive
      {"~$*", "~$报告.docx", true},
      {"*x", "xxx", true},
      {"[]a]", "]", false, true},
      {"[-]", "-", false, true},
      {"[x-]", "x", false, true},
      {"[-x]", "x", false, true},
      {"[a-b-c]", "a", false, true},
      {"[", "a", false, true},
      {"[^", "a", false, true},
      {"[^bc", "a", false, true},
      {"a[", "a", false, true},
      {"a[", "ab", false, true},
      {"a[", "x", false, true},
      {"a*[", "x", false, true},  // the rest is checked even after a mismatch
      {"[\xff]", "a", false, true},
  };
  for (const auto& c : cases) {
    auto r = Match(c.pattern, c.name);
    if (c.bad) {
      // A malformed pattern has to give an error even where the name already differs, as "a[" does
      // with "x", and not a plain false.
      ASSERT_FALSE(r) << c.pattern;
      EXPECT_EQ(r.error().text(), "syntax error in pattern");
    } else {
      ASSERT_TRUE(r) << c.pattern << ": " << r.error().text();
      EXPECT_EQ(*r, c.match) << c.pattern << " ~ " << c.name;
    }
  }
}

}  // namespace
}  // namespace veltrane::winpath
