// Files on Windows path texts. Every operation takes a Windows path, maps it through the machine
// profile and resolves each path element without regard to case when the exact name is missing.
// Errors carry the Windows texts ("系统找不到指定的文件。", "拒绝访问。", ...) and an Errc.
// Every host name has one Windows spelling: each byte Windows cannot spell (invalid UTF-8, NUL, a
// control character, < > : " | ? * \, a trailing dot or blank) shows as the private-use U+F000 +
// byte, and that spelling leads back to the host name (platform/linux/hostname_map.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace veltrane::platform::fs {

enum class Type { kFile, kDir, kLink, kOther };

struct Info {
  std::string name;  // last element, the Windows spelling of its host name
  Type type = Type::kOther;
  int64_t size = 0;
  std::chrono::system_clock::time_point mtime;
  std::chrono::system_clock::time_point atime;
  bool readOnly = false;
  bool hidden = false;  // a name starting with "." counts as hidden
  // The file's identity (Windows: volume serial + file index; here st_dev + st_ino) and its number
  // of hard links: two paths name one file exactly when both identities are equal.
  uint64_t volume = 0;
  uint64_t fileIndex = 0;
  uint32_t links = 0;
  // Set by listings and walks: a mount point (a folder or a single file another volume or place is
  // mounted on; on Windows a mounted-volume folder) or an entry on another volume than its folder;
  // an entry another user owns. Acts never enter or remove either.
  bool mount = false;
  bool foreign = false;
  bool SameFile(const Info& o) const { return volume == o.volume && fileIndex == o.fileIndex; }
  bool IsDir() const { return type == Type::kDir; }
  bool IsFile() const { return type == Type::kFile; }
  bool IsLink() const { return type == Type::kLink; }
};

// The host path of a Windows path: mapped through the profile, each missing element matched without
// regard to case against the existing names. The tail that does not exist yet is kept as given, so
// the result also serves to create files. Fails with kNotFound when no mount covers the path (the
// pseudo file systems of the host profile included) and with kInvalid for a name Windows refuses
// (* ? " < > | : or a control character in an element) or that is not the one spelling of a host
// name. Each folder scanned for a name counts once in ResolveCount.
Result<std::string> Resolve(std::string_view winPath);

Result<Info> Stat(std::string_view path);   // follows links
Result<Info> Lstat(std::string_view path);  // the link itself
bool Exists(std::string_view path);
bool IsDir(std::string_view path);

// Entries of a folder, sorted by (Windows) name bytes, without "." and "..". Every host name is
// listed, in its Windows spelling.
Result<std::vector<Info>> List(std::string_view dir);

// The whole file, or its first maxBytes bytes.
Result<std::string> ReadFile(std::string_view path, size_t maxBytes = SIZE_MAX);
Status WriteFile(std::string_view path, std::string_view data, int mode = 0644);
// Whole-file replace through a temp file of this write alone beside it ("<name>.<pid>-<n>.tmp") and a
// rename; the file and its folder are flushed to disk before it returns.
Status WriteFileAtomic(std::string_view path, std::string_view data, int mode = 0644);
// Appends, creating the file with mode when missing; never follows a link at the last element. A
// failed append leaves the file as it was (a full disk must not leave half a record).
Status AppendFile(std::string_view path, std::string_view data, int mode = 0644);

// The one spelling every guard compares: the path mapped as the other calls map it (\\?\ prefix,
// separators, "." and ".." handled), each existing element in its stored case, links resolved, and
// seen again as a Windows path; the tail that does not exist yet is kept as given. Fails like
// Resolve, and with kNotFound when the place a link leads to has no Windows path.
Result<std::string> Canonical(std::string_view winPath);

// A file in the way fails with kExists.
Status MkdirAll(std::string_view path, int mode = 0755);
Status Remove(std::string_view path);     // a file, a link, or an empty folder
// Never follows links; a missing path is not an error. Goes on past what it cannot remove and
// reports the first failure. A drive or mount root is refused whole (kAccessDenied). Each folder is
// opened without following links and emptied through its descriptor, so a folder swapped for a link
// during the removal loses only the link. Any depth is removed with a bounded stack and number of
// descriptors; entries deeper than a Windows path can name (32,767 characters) go with the deepest
// folder that has one: they are not asked about or reported one by one (a failure there is reported
// once, on that folder).
//
// What lies beyond the folder given never goes: a mount point below it (a folder or a single file;
// another volume), another user's entry, a socket, FIFO or device. Each is passed over, never entered,
// reported through skipped; the folder holding it stays.
struct RemoveOptions {
  bool keepRoot = false;  // empty a folder and leave the folder itself
  bool keepFolders = false;  // every folder below stays too, emptied of what goes
  // Asked for each entry below the root once its folder is listed, before the entry is touched;
  // false keeps the entry and all below it (and so its folders).
  std::function<bool(const std::string& path, const Info& info)> filter;
  // Each file or link removed, with its size as listed.
  std::function<void(const std::string& path, const Info& info)> removed;
  // Each entry that could not be removed; a folder left only because something in it stayed is
  // not reported again.
  std::function<void(const std::string& path, const Error& err)> failed;
  // Each entry passed over as beyond the folder given, with the reason (fs::BeyondText).
  std::function<void(const std::string& path, const Info& info, std::string_view reason)> skipped;
};
Status RemoveAll(std::string_view path, const RemoveOptions& opt = {});
// Never replaces an existing target unless replace is set; fails with kCrossDevice across drive
// letters as across host file systems, and with kInUse, naming them, while other processes hold
// anything inside a folder (platform/holders.h).
Status Rename(std::string_view from, std::string_view to, bool replace = false);
// The host mode bits of a file (never through a link): stored data can be kept private and
// without execute bits whatever mode it arrived with.
Status Chmod(std::string_view path, int mode);
// The program's own stored state is the user's alone, as AppData is on Windows. From now on the
// writers here and in base/file create each file below folder with the mode asked less its group
// and other bits (0600, folders 0700) whatever the umask; and what already lies there is tightened
// once now: the folder and every folder and file below it that is the user's own, never through a
// link, past a mount point or onto another volume, another user's entries left as they are. The
// files below the top-level folders named in asTheyAre go back to the user one day (a stash) and
// keep their modes; those folders themselves are tightened.
Status KeepPrivate(std::string_view folder, const std::vector<std::string>& asTheyAre = {});
// The same for the machine's state folder (the emulated registry, scheduled tasks, the key); the
// files in its recycle bin keep their modes.
void KeepStatePrivate();
Status Chtimes(std::string_view path, std::chrono::system_clock::time_point atime,
               std::chrono::system_clock::time_point mtime);

// Walks a tree depth first in name order, the root itself first (as Go's filepath.Walk). The root
// is resolved once; below it the host names are used as they are (the callback sees their Windows
// spellings), joined to the root as given. Links
// are reported (kLink) and never entered, the root included; nor is a folder on a pseudo file
// system (proc, sysfs, cgroups, ...), wherever it is mounted, nor one that is no longer the folder
// listed when it is opened (another renamed into its place, a mount put over it). The callback gets the Windows path of
// each entry; returning kSkip on a folder skips its contents, kStop ends the walk. A folder that
// cannot be listed is reported through onError (when given) and skipped; an entry that vanishes
// during the walk is passed over. Any depth costs a bounded stack and number of descriptors; entries
// deeper than a Windows path can name (32,767 characters) are not walked, their folder reported once
// ("文件名或扩展名太长。"). Fails only when the root cannot be examined. Every entry carries its
// marks (Info::mount, Info::foreign): a reading walk enters a mount point (a scan of C:\ on a host
// whose /home is a disk of its own reads it); one that acts on what it finds returns kSkip there.
enum class WalkAction { kContinue, kSkip, kStop };
// Why an entry a listing or walk found lies beyond its folder for an act (a mount point, another
// user's entry, a socket, FIFO or device): the reason the act reports it with; empty when it is an
// ordinary file, folder or link.
std::string_view BeyondText(const Info& info);
Status Walk(std::string_view root,
            const std::function<WalkAction(const std::string& path, const Info& info)>& fn,
            const std::function<void(const std::string& path, const Error& err)>& onError = {});
// The same walk of each root on up to threads threads, one folder a task, for walks that only read:
// every entry Walk would show, with the same marks and the same limits (links, pseudo file systems,
// depth), but in no set order and from several threads at once, worker (0 .. threads - 1) saying
// which; the calls of one worker never overlap. Each root is resolved on its own, as Walk resolves
// it. kSkip on a folder skips its contents; kStop ends the whole walk soon (other workers may still
// be in a call). onError is called from one thread at a time. Fails as Walk for the first root that
// cannot be examined, the others walked all the same; what a call throws ends the walk and is
// thrown again to the caller once every worker has stopped.
Status WalkParallel(const std::vector<std::string>& roots, int threads,
                    const std::function<WalkAction(int worker, const std::string& path, const Info& info)>& fn,
                    const std::function<void(const std::string& path, const Error& err)>& onError = {});

// A file open for reading, for reading big files in pieces. Closed by its destructor.
class File {
 public:
  File() = default;
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Fills buf as far as the file goes: fewer than n bytes only at the end, 0 at the end.
  Result<size_t> Read(char* buf, size_t n);
  // The same at an offset, leaving the read position alone.
  Result<size_t> ReadAt(char* buf, size_t n, int64_t offset);
  Result<int64_t> Size() const;
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  const std::string& Path() const { return path_; }  // the Windows path it was opened with

 private:
  friend Result<File> OpenRead(std::string_view path);
  friend Result<File> OpenRegularNoFollow(std::string_view path);
  friend File AdoptFile(int fd, std::string winPath);
  int fd_ = -1;
  std::string path_;
};

// Opens a file for reading (a folder fails with "拒绝访问。", as on Windows).
Result<File> OpenRead(std::string_view path);

// ---- copy ----------------------------------------------------------------------------------------

// How a new file's name is looked up in its folder. kExact is for a caller that knows the folder
// holds no name differing from it only in case (a folder it made and filled itself): the folder is
// not listed for one, which is most of the cost of making many small files.
enum class NewName { kCaseBlind, kExact };

// Copies the file src to a new file dst: its bytes, then what the file is besides them — mode,
// owner, group, extended attributes (where dst's file system keeps them) and times — so a program
// copied elsewhere still starts and a private file stays private. dst is created exclusively:
// anything already there fails with kExists and is left untouched. A link at src is never followed.
// A failed copy removes what it wrote of dst.
Status CopyFile(std::string_view src, std::string_view dst, NewName name = NewName::kCaseBlind);

// What a tree copy saw of one entry of the source, taken before its bytes were read.
struct CopiedEntry {
  std::string rel;  // Windows path below the tree's root ("bin\App.exe")
  Type type = Type::kOther;
  int64_t size = 0;
  int64_t mtimeNs = 0, ctimeNs = 0;
  uint64_t volume = 0, fileIndex = 0;
  uint32_t mode = 0;
  std::string linkTarget;
};
struct TreeCopy {
  int64_t files = 0;  // files and links
  int64_t bytes = 0;
  std::vector<CopiedEntry> entries;  // depth first, each folder's entries by name
};
struct CopyTreeOptions {
  // The bytes copied so far, called as they are written (at least once a file, every few MB in a
  // big one).
  std::function<void(int64_t bytes)> progress;
};
// Copies the folder src to the new folder dst (its parent must exist; dst must not), folders,
// files and links, every entry keeping what CopyFile keeps; links are copied as links, never
// entered; holes in a file stay holes. A socket, FIFO or device inside fails the copy (it cannot be
// moved whole), as does a mount point (a folder or a single file another volume or place is mounted
// on, or anything on another volume), a file written to while it is copied, and a dst that lies
// inside src. The copy is checked as it is made, not walked again afterwards: each entry's stamp
// (identity, size, times, mode, link target) is taken from what was written, and once the whole
// tree is written and flushed each folder must hold those names alone, each with that stamp; a
// copy someone else wrote in meanwhile fails with kCorrupt, the error's text being that entry's
// Windows path below dst. Everything written is flushed to the disk once. A failure leaves dst
// partial: the caller removes it.
Result<TreeCopy> CopyTree(std::string_view src, std::string_view dst, const CopyTreeOptions& opt = {});
// What CopyTree would meet below src, found without copying (nothing read but names and stats):
// the size, and the first entry of each kind that fails the copy or that a removal of the source
// afterwards leaves behind (Windows paths; empty when there is none).
struct CopyPreview {
  int64_t files = 0;      // files and links, as TreeCopy counts them
  int64_t bytes = 0;      // the files' sizes, as the copy's progress counts them
  std::string mount;      // a mount point, or an entry on another volume
  std::string special;    // a socket, FIFO or device
  std::string tooDeep;    // a folder deeper than the copy goes
  std::string otherUser;  // owned by another user (src itself included)
};
Result<CopyPreview> PreviewCopyTree(std::string_view src);
// Which side of a tree copy dir is, for FirstDifference.
enum class CopySide {
  kSource,  // the tree copied from: the same files, none written since (identity and change time)
  kCopy,    // the tree written: the same names, kinds, sizes, modes, times and link targets
};
// The first entry (Windows path below dir) where dir is not what the copy saw, empty when it is
// all the same; an entry added or gone counts. Fails when dir cannot be read.
Result<std::string> FirstDifference(std::string_view dir, const TreeCopy& copy, CopySide side);

// ---- junctions ------------------------------------------------------------------------------------

// A directory junction at path leading to the folder target, as "mklink /J" makes one: here a
// symbolic link to the target's host folder, which Lstat reports as kLink and walkers never enter.
// target must be an absolute path to an existing folder (kInvalid, kNotFound); path must not exist
// (kExists) and its folder must. No path passes through a command interpreter.
Status MakeJunction(std::string_view path, std::string_view target);
// Removes the junction at path and nothing it leads to, as "rmdir" on a junction; a real folder at
// path goes only when empty (kNotEmpty otherwise), never with its contents.
Status RemoveJunction(std::string_view path);
// A link copied as a link: a new link at dst holding the same target text as the one at src.
Status CopyLink(std::string_view src, std::string_view dst);

// The fault table, for tests: a path (and everything below it) that behaves as held by another
// process or as refused. Removal, rename, open for writing and (for kAccessDenied) reading fail.
// kDiskFull: writes fail as on a full disk; reading, renaming and removing still work.
enum class Fault { kInUse, kAccessDenied, kDiskFull };

// Faults that hold for the life of the object; each scope takes back only its own at its end.
class FaultScope {
 public:
  FaultScope() = default;
  FaultScope(std::string_view path, Fault f) { Add(path, f); }
  ~FaultScope() { Clear(); }
  FaultScope(const FaultScope&) = delete;
  FaultScope& operator=(const FaultScope&) = delete;

  void Add(std::string_view path, Fault f);
  // Takes back this scope's faults now (the file is released while the test goes on).
  void Clear();

 private:
  std::vector<std::pair<std::string, Fault>> rows_;
};

// A file this process keeps open for its whole life, opened as Windows programs open their logs
// (no delete sharing): removing or renaming it, or a folder holding it, fails as in use. Without
// this a clean of the temporary folder would unlink the process log while it is being written.
// Other processes see it too: there removing or renaming the file itself fails as in use (through
// a shared lock on the open file; a folder holding it is refused through its holders).
void HoldOpen(std::string_view path);
// Whether path is one of this process's own such files.
bool HeldOpen(std::string_view path);

// ---- writing in place ----

// A descriptor this process opened for writing and the path it was opened by. Closed by its
// destructor; call Close to learn whether the last data reached the file.
class OpenedFile {
 public:
  OpenedFile(OpenedFile&& o) noexcept;
  OpenedFile& operator=(OpenedFile&& o) noexcept;
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;
  ~OpenedFile();

  // Reports the failure of the close itself (the last data may not have reached the disk).
  Status Close();
  bool IsOpen() const { return fd_ >= 0; }
  const std::string& Path() const { return path_; }

 protected:
  OpenedFile() = default;
  int fd_ = -1;
  std::string path_;
};

// A file open for reading and writing, for overwriting its bytes where they lie.
class WritableFile : public OpenedFile {
 public:
  // Writes all n bytes at offset (the file grows when it ends before), or fails.
  Status WriteAt(const char* buf, size_t n, int64_t offset);
  // Flushes the file's data to the disk.
  Status Sync();
  Result<int64_t> Size() const;
  // The open file itself: its type, size, identity and link count (name: the path's last element).
  Result<Info> Identity() const;

 private:
  friend Result<WritableFile> OpenInPlace(std::string_view path);
};

// An existing file opened for reading and writing: never created, never truncated, and never
// through a link at its last element (a link there fails). The fault table applies as to writing.
Result<WritableFile> OpenInPlace(std::string_view path);

// Counts the case-insensitive resolutions done since start (tests check that a walk does one).
uint64_t ResolveCount();

// Opens a regular file for reading without following a link at the last element and without
// waiting on a FIFO or device: a link, folder, FIFO, socket or device fails with "拒绝访问。".
// For reading files that something else named, whose contents go elsewhere.
Result<File> OpenRegularNoFollow(std::string_view path);

// ---- writing a new file in pieces ----

// A file open for writing at its end, for writing big files as they arrive.
class OutFile : public OpenedFile {
 public:
  // Writes all n bytes or fails.
  Status Write(const char* buf, size_t n);

 private:
  friend Result<OutFile> OpenWrite(std::string_view path, bool append, int mode);
};

// Opens a file for writing, created with mode when missing (less the umask), never through a link
// at its last element: emptied first, or (append) written after what it holds. The fault table
// applies as to any write.
Result<OutFile> OpenWrite(std::string_view path, bool append, int mode = 0644);

}  // namespace veltrane::platform::fs
