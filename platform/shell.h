// The Windows shell's recycle bin and drive queries, as the program's callers see them on Windows.
//
// Each drive X: keeps, for the user with SID S, the folder X:\$Recycle.Bin\S. A deleted item is a
// pair in that folder: "$I" + suffix, a version-2 index (version 2, original size, deletion
// FILETIME, path length in UTF-16 units including the NUL, the original path in UTF-16LE ending in
// NUL; integers little-endian), and "$R" + the same suffix, the content (a file or a whole folder)
// moved there unchanged. The suffix is six characters from [A-Z0-9] followed by the original
// extension. Per-volume settings live under
// HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\BitBucket\Volume\<volume GUID>:
// NukeOnDelete (REG_DWORD 1: deleting is permanent) and MaxCapacity (REG_DWORD, MB; 0: permanent;
// an item larger than the capacity is deleted permanently, as the shell does when no nuke warning
// was asked for).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/seam.h"
#include "platform/place.h"

namespace veltrane::platform::shell {

// HRESULT values the shell functions return.
constexpr int32_t kSOk = 0;
constexpr int32_t kEFail = static_cast<int32_t>(0x80004005);
constexpr int32_t kEInvalidArg = static_cast<int32_t>(0x80070057);

// Drive types of GetDriveType.
enum DriveType : uint32_t {
  kDriveUnknown = 0,
  kDriveNoRootDir = 1,
  kDriveRemovable = 2,
  kDriveFixed = 3,
  kDriveRemote = 4,
  kDriveCdrom = 5,
  kDriveRamdisk = 6,
};

// GetLogicalDrives: bit 0 is A:, one bit per drive of the machine profile.
uint32_t LogicalDrives();

// GetDriveType of a root such as "C:\" (also "C:" and "c:\"); kDriveNoRootDir for a letter the
// machine lacks or a text that names no drive root.
uint32_t GetDriveType(std::string_view root);

// GetVolumeNameForVolumeMountPoint of "X:\": "\\?\Volume{GUID}\". Fails (the Windows sentence of
// ERROR_INVALID_PARAMETER or of a missing drive) for anything else or a drive without a GUID.
Result<std::string> VolumeNameForMountPoint(std::string_view root);

// The current user's SID from the machine profile (may be empty).
std::string CurrentSID();

// "X:\$Recycle.Bin\<SID>" of a drive letter and the current user; empty without a SID.
std::string RecycleBinFolder(char drive);

// Whether the drive's recycle bin is switched off by its per-volume settings (see above).
bool RecycleDisabled(char drive);

// SHEmptyRecycleBin(no window, root, flags) for the current user: removes every item ("$I…" and
// "$R…" entries; other entries such as desktop.ini stay) of root's drive, or of every fixed drive
// when root is empty. kSOk when everything went, kEFail when an entry could not be removed (it stays;
// the rest still goes), kEInvalidArg for a root that names no drive. Flags are accepted and ignored
// (there is no UI here). Blocks for as long as the removal takes.
int32_t EmptyRecycleBin(std::string_view root, uint32_t flags);

// SHFileOperation(FO_DELETE) of the listed paths with FOF_ALLOWUNDO: each path goes into the
// recycle bin of its own drive (a rename, never a copy), or is deleted permanently where that bin is
// switched off or too small. Paths are processed in order and the first failure stops the operation
// with its code (the paths before it stay done), as the shell does with FOF_NOERRORUI. A path
// that is not an absolute drive path fails with the shell's 0x7C; one on another host mount than
// its bin fails with 17 (never copied). The flags do not change the outcome: there is no UI, and
// the delete always allows undo.
struct FileOpResult {
  int32_t code = 0;     // 0 on success, else a Windows error code (2 not found, 5 access denied, 32 in use)
  bool aborted = false; // fAnyOperationsAborted: set when a failure stopped the operation
};
FileOpResult RecycleFiles(const std::vector<std::string>& paths, uint32_t flags);

// The same for the one object a judge's answer holds, acting on that object and never on the path
// again: a swap after the answer moves nothing else into the bin. 0 or a Windows error code (an
// object no longer the one judged fails with 87).
int32_t RecycleHeld(const place::Answer& judged);

// Tests: called at the start of every EmptyRecycleBin with the drive root ("C:\", or "" for all);
// a hook that returns a value makes the call return that value without touching the bin. The hook
// may block to model a hanging shell. Installed for the life of the object.
using EmptyHook = std::function<std::optional<int32_t>(std::string_view root)>;
class ScopedEmptyHook : public Seam<EmptyHook>::Scoped {
 public:
  explicit ScopedEmptyHook(EmptyHook hook);
};

// ShellExecute's "open" of a host path or URL as the desktop does it: the desktop's opener
// (xdg-open, found on the host PATH) started with target as its one argument, never through a
// shell, and not waited for. Fails when the opener cannot start. Explorer and the URL handler of
// rundll32, served in-process by exec, open through this.
Status DesktopOpen(const std::string& target);

// Tests: sees every target in place of the opener and answers for it, for the life of the object.
using OpenHook = std::function<Status(const std::string& target)>;
class ScopedOpenHook : public Seam<OpenHook>::Scoped {
 public:
  explicit ScopedOpenHook(OpenHook hook);
};

// ---- ShellExecute ----

// ShowWindow commands.
constexpr int kSwHide = 0;
constexpr int kSwShowNormal = 1;

struct ExecuteCall {
  std::string verb;  // "open", "runas", ...
  std::string file;  // a Windows path
  std::string args;
  std::string dir;
  int show = kSwShowNormal;
};

struct ExecuteResult {
  int64_t result = 0;      // above 32 on success, else an error value (31: no program for the file)
  uint32_t lastError = 0;  // the thread's last-error code after the call
};

// ShellExecuteW(no owner window, verb, file, args, dir, show). Nothing here can run a Windows
// program or raise elevation: the call starts nothing and answers as Windows does for a file that
// has no program for the verb (31, last error 1155).
ExecuteResult ShellExecute(const ExecuteCall& call);

// The system's message for a Windows error code (FormatMessage), as Go's Errno prints it; "winapi
// error #N" for a code without one here.
std::string ErrorText(uint32_t code);

// Tests: sees every ShellExecute in place of the shell and answers for it, for the life of the
// object.
using ExecuteHook = std::function<ExecuteResult(const ExecuteCall& call)>;
class ScopedExecuteHook : public Seam<ExecuteHook>::Scoped {
 public:
  explicit ScopedExecuteHook(ExecuteHook hook);
};

}  // namespace veltrane::platform::shell
