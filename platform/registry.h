// The Windows registry of the emulated machine, shaped like Go's registry package so that ported
// code reads the same: predefined roots, keys opened with access and view flags, typed values.
//
// Storage: one UTF-8 text file per hive under Current().stateDir + "/registry/" — "HKLM.reg" for
// HKEY_LOCAL_MACHINE and "HKU.<SID>.reg" for each user under HKEY_USERS. A hive is loaded on first
// use and re-read whenever its file changed on disk (another process); every change is written
// whole through a temp file and a rename, under an flock on "<hive>.lock", so two processes never
// lose each other's writes. A hive with no file yet holds the keys every Windows profile has:
// HKCU\Software\Microsoft\Windows\CurrentVersion\Run and RunOnce, and HKLM's Run in both views.
//
// Roots: HKCU is HKU\<Current().userSid>. HKCC is HKLM\SYSTEM\CurrentControlSet\Hardware
// Profiles\Current. HKCR is the merged view of HKCU\Software\Classes over HKLM\Software\Classes:
// a key that exists under the user's classes is read there (values and all), else the machine's;
// sub-key lists are the union of both. Writes through HKCR go to the user's key when it exists
// there (for a new key: when its nearest existing ancestor is the user's), else to the machine's.
//
// Views: the default and the 64-bit view see the stored tree as it is (WOW6432Node is an ordinary
// sub-key). The 32-bit view (Wow64_32Key) redirects HKLM\Software itself and everything below it
// to HKLM\Software\WOW6432Node, except Software\Classes, which is shared; under Software\Classes
// of HKLM and of HKCU (and so through HKCR) the sub-keys CLSID, DirectShow, Interface, Media Type
// and MediaFoundation are redirected to Classes\WOW6432Node\<name>. A path that already names
// WOW6432Node is taken as it is.
//
// Rights: writing to HKLM (create, set, delete — also through HKCC or HKCR) or to another user's
// hive needs an elevated profile; otherwise it fails, as does opening such a key with a write
// right, with "拒绝访问。" (kAccessDenied). A handle allows only what it was opened for.
//
// Names compare without regard to case and keep the case they were created with. Sub-keys are
// enumerated sorted by their upper-cased names, as Windows does; values in the order they were
// first set (Windows keeps that order too). The default value has the empty name.
//
// Errors carry the Windows texts: a missing key or value "系统找不到指定的文件。" (kNotFound), a
// value of another type "不支持这种类型的数据。" (kInvalid).
//
// Depth: as on Windows, no key lies more than kMaxDepth levels below its hive's root (HKLM, or
// HKU\<SID>). Creating a deeper key fails with kDeepKeyText (kInvalid); a script holding one is
// refused whole with kDeepImportText; a hive file holding one is kept aside as
// "<hive>.reg.damaged-<time>", its other keys are served and written afresh, and DamagedNotice
// names the kept copy. So every walk of a tree is bounded by kMaxDepth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace veltrane::platform::reg {

inline constexpr size_t kMaxDepth = 512;
inline constexpr std::string_view kDeepKeyText = "注册表项层级超过 512 层。";
inline constexpr std::string_view kDeepImportText = "注册表项层级超过 512 层，没有导入";

// Predefined keys.
enum Root : uint8_t { HKLM, HKCU, HKCR, HKU, HKCC };

// Access rights and view flags, with the Windows values (so a right given as a number, such as
// the DELETE right 0x10000, means the same).
using Access = uint32_t;
inline constexpr Access QueryValue = 0x0001;
inline constexpr Access SetValue = 0x0002;
inline constexpr Access CreateSubKey = 0x0004;
inline constexpr Access EnumerateSubKeys = 0x0008;
inline constexpr Access Notify = 0x0010;
inline constexpr Access CreateLink = 0x0020;
inline constexpr Access Wow64_64Key = 0x0100;
inline constexpr Access Wow64_32Key = 0x0200;
inline constexpr Access Delete = 0x10000;
inline constexpr Access Read = 0x20019;
inline constexpr Access Write = 0x20006;
inline constexpr Access AllAccess = 0xf003f;

// The view part of an access mask: 0 (default), Wow64_64Key or Wow64_32Key.
using View = uint32_t;

// Value types, with the Windows numbers.
using ValueType = uint32_t;
inline constexpr ValueType NONE = 0;
inline constexpr ValueType SZ = 1;
inline constexpr ValueType EXPAND_SZ = 2;
inline constexpr ValueType BINARY = 3;
inline constexpr ValueType DWORD = 4;
inline constexpr ValueType DWORD_BIG_ENDIAN = 5;
inline constexpr ValueType LINK = 6;
inline constexpr ValueType MULTI_SZ = 7;
inline constexpr ValueType RESOURCE_LIST = 8;
inline constexpr ValueType FULL_RESOURCE_DESCRIPTOR = 9;
inline constexpr ValueType RESOURCE_REQUIREMENTS_LIST = 10;
inline constexpr ValueType QWORD = 11;

// "REG_SZ", "REG_DWORD", ... as reg.exe names them; "REG_0x<hex>" for an unnamed type.
std::string TypeName(ValueType t);

// One stored value. Text types hold UTF-8 in data; MULTI_SZ holds its strings; every other type
// holds its Windows bytes in data (DWORD and QWORD little-endian).
struct Value {
  std::string name;
  ValueType type = NONE;
  std::string data;
  std::vector<std::string> strings;

  // The bytes Windows would return for it: UTF-16LE with terminators for the text types.
  std::string Bytes() const;
};

// Decodes Windows bytes of a type into a Value (UTF-16 text becomes UTF-8; for SZ and EXPAND_SZ
// the trailing terminators are dropped).
Value ValueFromBytes(std::string name, ValueType type, std::string_view bytes);

struct KeyInfo {
  uint32_t subKeyCount = 0;
  uint32_t maxSubKeyLen = 0;     // in UTF-16 units, as Windows counts
  uint32_t valueCount = 0;
  uint32_t maxValueNameLen = 0;  // in UTF-16 units
  uint32_t maxValueLen = 0;      // in bytes of the Windows form
  Time lastWriteTime;
  Time ModTime() const { return lastWriteTime; }
};

// An open key. A predefined root converts to a Key with all rights, so the free functions take
// either. A Key names its key by path: when the key is deleted, later calls fail.
class Key {
 public:
  Key(Root r) : root_(r), access_(AllAccess) {}  // NOLINT: roots are keys, as in Go

  Root root() const { return root_; }
  // The path below the root, after view redirection, in the case it was opened with.
  const std::string& path() const { return path_; }
  Access access() const { return access_; }
  // "HKEY_LOCAL_MACHINE\Software\X": the full name of the key as stored (stored case).
  Result<std::string> Name() const;

  // The string of an SZ or EXPAND_SZ value (not expanded; cut at the first NUL, as Go does).
  Result<std::string> GetStringValue(std::string_view name, ValueType* type = nullptr) const;
  // A DWORD or QWORD value.
  Result<uint64_t> GetIntegerValue(std::string_view name, ValueType* type = nullptr) const;
  // A BINARY value.
  Result<std::string> GetBinaryValue(std::string_view name, ValueType* type = nullptr) const;
  // A MULTI_SZ value.
  Result<std::vector<std::string>> GetStringsValue(std::string_view name, ValueType* type = nullptr) const;
  // Any value, typed (Value::Bytes gives the raw Windows form).
  Result<Value> GetValue(std::string_view name) const;
  // All values in enumeration order.
  Result<std::vector<Value>> ReadValues() const;

  // Names in enumeration order; n <= 0 means all, else at most n.
  Result<std::vector<std::string>> ReadSubKeyNames(int n = 0) const;
  Result<std::vector<std::string>> ReadValueNames(int n = 0) const;
  Result<KeyInfo> Stat() const;

  Status SetStringValue(std::string_view name, std::string_view value) const;
  Status SetExpandStringValue(std::string_view name, std::string_view value) const;
  Status SetDWordValue(std::string_view name, uint32_t value) const;
  Status SetQWordValue(std::string_view name, uint64_t value) const;
  Status SetBinaryValue(std::string_view name, std::string_view value) const;
  // No string may contain a NUL.
  Status SetStringsValue(std::string_view name, const std::vector<std::string>& value) const;
  // Any type from its Windows bytes (reg add /t REG_NONE, ...).
  Status SetRawValue(std::string_view name, ValueType type, std::string_view bytes) const;
  Status DeleteValue(std::string_view name) const;

  void Close() {}  // nothing is held; kept so ported code reads the same

 private:
  friend struct KeyAccess;
  Key(Root r, std::string path, Access a) : root_(r), path_(std::move(path)), access_(a) {}
  Root root_;
  std::string path_;
  Access access_;
};

// Opens parent\path. The view flag of access applies (else the parent's). Fails with kNotFound
// when the key does not exist.
Result<Key> OpenKey(const Key& parent, std::string_view path, Access access);
// Opens or creates parent\path and the keys above it; the bool is true when it existed.
Result<std::pair<Key, bool>> CreateKey(const Key& parent, std::string_view path, Access access);
// Deletes the leaf key parent\path, as RegDeleteKey does: a key that still has sub-keys is refused
// with "拒绝访问。" (kNotEmpty). view applies to the path (else the parent's view).
Status DeleteKey(const Key& parent, std::string_view path, View view = 0);
// Deletes parent\path with everything below it (reg delete /f, a "[-KEY]" line). A missing key
// fails with kNotFound.
Status DeleteTree(const Key& parent, std::string_view path, View view = 0);

// ExpandEnvironmentStrings on the machine's environment (for EXPAND_SZ values).
std::string ExpandString(std::string_view s);

// "HKLM\Software\X", "HKEY_CURRENT_USER", "hkcu\x\" → (root, "Software\X"). Root names: HKLM,
// HKCU, HKCR, HKU, HKCC and their HKEY_ forms, in any case. Fails with "无效的项名。" (kInvalid).
Result<std::pair<Root, std::string>> ParseKeyName(std::string_view keyName);
// "HKEY_LOCAL_MACHINE", ...
std::string_view RootName(Root r);

// The REGEDIT5 export of root\path and all its sub-keys, as the registry editor writes it:
// UTF-16LE with a BOM, CRLF line ends. Sections name the keys as stored, so a key read through the
// 32-bit view is written under its WOW6432Node name and restores to the same place when the file
// is opened. Strings holding a control character are written as hex(1) so that the file reads
// back to the same value.
Status ExportKey(Root root, std::string_view path, View view, std::string& outUtf16Bytes);
// The same, written atomically to a Windows path.
Status ExportFile(Root root, std::string_view path, View view, std::string_view winPath);

// Imports a registry script: "Windows Registry Editor Version 5.00" or "REGEDIT4", in UTF-16
// (either byte order, with BOM) or UTF-8 (BOM optional). "[-KEY]" deletes a tree, "name"=- a value.
// The whole script is checked before anything is changed: a line it cannot read fails the import
// with its line number, and so does a key the profile may not write; then nothing is changed.
// view applies to every key of the script (reg import /reg:32).
Status ImportText(std::string_view bytes, View view = 0);
Status ImportFile(std::string_view winPath, View view = 0);

// Test seeding: imports a script (header optional, UTF-8) whatever the profile's rights, so a
// fixture can fill HKLM on a machine that is not elevated.
Status Seed(std::string_view regText);

// While a damaged hive file's kept copy lies in the registry folder: which hive, where the copy
// lies, that the rest is in use. None otherwise.
std::optional<std::string> DamagedNotice();

}  // namespace veltrane::platform::reg
