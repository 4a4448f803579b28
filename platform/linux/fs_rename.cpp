// Rename, never replacing unless asked and never across volumes.

#include "platform/linux/fs_internal.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/text.h"
#include "base/winpath.h"
#include "platform/holders.h"
#include "platform/linux/mapping.h"

namespace veltrane::platform::fs {

namespace {

int renameNoReplace(const char* from, const char* to) {
  int r = ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
  if (r == 0 || (errno != EINVAL && errno != ENOSYS)) return r;
  // A file system without the flag: the check and the rename are two steps there.
  struct stat st;
  if (::lstat(to, &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::rename(from, to);
}

}  // namespace

Status Rename(std::string_view from, std::string_view to, bool replace) {
  auto err = [&](std::string_view text, Errc c) {
    return Fail(Error(fmt::format("rename {} {}: {}", from, to, text), c));
  };
  auto osErr = [&](int e, const std::string& host) {
    WinError w = winError(e, host);
    return err(w.text, w.code);
  };
  auto faultErr = [&](Fault f) {
    return f == Fault::kInUse ? err(kInUseText, Errc::kInUse) : err(kAccessDeniedText, Errc::kAccessDenied);
  };
  auto mf = detail::Map(from);
  if (!mf) return err(mf.error().text(), mf.error().code());
  auto mt = detail::Map(to);
  if (!mt) return err(mt.error().text(), mt.error().code());
  if (mf->readOnly || mt->readOnly) return err(kAccessDeniedText, Errc::kAccessDenied);
  // Drive letters (and folders with a mount of their own) are volumes, even when one host file
  // system holds both.
  if (!text::EqualFold(winpath::VolumeName(mf->win), winpath::VolumeName(mt->win)) ||
      (!winpath::EqualFold(mf->prefix, mt->prefix) && !mf->ofItsDrive && !mt->ofItsDrive)) {
    return err(kCrossDeviceText, Errc::kCrossDevice);
  }
  if (mf->elems.empty() || mt->elems.empty()) return err(kAccessDeniedText, Errc::kAccessDenied);
  // The source, anything held inside it, and the target.
  if (auto f = faultAt(mf->win)) return faultErr(*f);
  if (auto f = faultBelow(mf->win)) return faultErr(*f);
  if (auto f = faultAt(mt->win)) return faultErr(*f);
  placeInMember(*mf);
  std::string hf = resolveMapped(*mf);
  struct stat sf;
  if (::lstat(hf.c_str(), &sf) != 0) return osErr(errno, hf);
  if (S_ISREG(sf.st_mode) && heldByAnyAt(AT_FDCWD, hf.c_str())) return faultErr(Fault::kInUse);
  // Windows refuses to rename a folder while any process holds something inside it.
  if (S_ISDIR(sf.st_mode)) {
    if (auto h = HoldersOf(from); h && !h->empty()) {
      return err(fmt::format("{}（{}）", kInUseText, HolderNames(*h)), Errc::kInUse);
    }
  }
  placeInMember(*mt, sf.st_dev);  // into a merged folder: the member on the source's file system
  std::string ht = resolveMapped(*mt);
  if (hf == ht) {
    // The same entry under another spelling: a change of case only, which Windows allows.
    std::string literal = joinHost(parentOf(ht), mt->hosts.back());
    if (literal == hf) return Ok();
    ht = literal;
  } else if (replace) {
    struct stat stt;
    // Windows never replaces a folder.
    if (::lstat(ht.c_str(), &stt) == 0 && S_ISDIR(stt.st_mode)) return err(kAccessDeniedText, Errc::kAccessDenied);
  }
  int r = replace ? ::rename(hf.c_str(), ht.c_str()) : renameNoReplace(hf.c_str(), ht.c_str());
  if (r != 0) {
    int e = errno;
    if (e == ENOENT) return err(kPathNotFound, Errc::kNotFound);  // the source exists: the target's folder is missing
    if (e == ENOTEMPTY || e == EISDIR || e == ENOTDIR) return err(kAccessDeniedText, Errc::kAccessDenied);
    return osErr(e, ht);
  }
  return Ok();
}

}  // namespace veltrane::platform::fs
