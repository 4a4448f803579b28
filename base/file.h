// Host-path file helpers: whole-file writes through "<name>.tmp" and a rename, and JSON Lines
// appends. platform/fs offers the same on Windows paths; these serve the layers below it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace veltrane::file {

// The program's own stored state (its data, state and log folders) is the user's alone, as AppData
// is on Windows: below a host folder named here every file the writers here and in platform/fs
// create gets the mode asked less its group and other bits (0644 -> 0600, 0755 -> 0700), whatever
// the umask. Set once at start-up; what the program writes for the user elsewhere is left as asked.
void KeepPrivate(std::string hostFolder);
void ForgetPrivateForTest();
// mode, less its group and other bits when hostPath lies below a private folder.
int ModeFor(std::string_view hostPath, int mode);
// Sets the mode of fd, just opened or created at hostPath, to ModeFor exactly when hostPath is
// private and the file is ours: the umask must not decide, and an older file there is tightened.
void SettleMode(int fd, std::string_view hostPath, int mode);
// The same for a folder just made at hostPath (never through a link).
void SettleFolderMode(const std::string& hostPath, int mode);

// Writes data to "<path>.tmp" (mode), flushes it to disk and renames it over path. On failure the
// old file is left as it was and the temp file is removed.
Status WriteAtomic(const std::string& path, std::string_view data, int mode = 0644);

// Appends data in one write(2) to path, created with mode when missing. The last element is never
// followed when it is a link.
Status Append(const std::string& path, std::string_view data, int mode = 0644);

// Appends one line (a newline is added) in one write.
Status AppendLine(const std::string& path, std::string_view line, int mode = 0644);

// At most maxBytes of the file; the rest is not read.
Result<std::string> Read(const std::string& path, size_t maxBytes = SIZE_MAX);

// A file the host or another program keeps (/etc/machine-id, os-release, resolv.conf, a machine
// profile): only a regular file is read, links followed, and opening it never waits on a FIFO or
// device ("拒绝访问。", kAccessDenied). A file past cap bytes fails (kInvalid).
Result<std::string> ReadRegular(const std::string& path, size_t cap);

// mkdir -p with mode for the folders it creates.
Status MkdirAll(const std::string& path, int mode = 0755);

// write(2) until all of data is written, retrying interrupted calls.
bool WriteAll(int fd, std::string_view data);

// The text of errno as a Windows-style sentence the user can read.
std::string ErrnoText(int err);
Error ErrnoError(std::string_view op, const std::string& path, int err);

}  // namespace veltrane::file
