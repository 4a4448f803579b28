// Self-update: a signed manifest from the maker's web host, an installer downloaded to the data
// directory while it is hashed, size and SHA-256 checked, and on the user's word the installer
// started elevated with silent-install arguments. The release edition checks by itself every six
// hours; the dev edition may check and download but never installs and never checks by itself.
//
// All state sits under one lock, never held across a transfer; callers get copies.
#pragma once

#include <cstdint>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace veltrane::update {

// The manifest as served; other keys are ignored.
struct Manifest {
  std::string channel;
  std::string version;
  std::string url;  // absolute, or relative to the manifest address
  int64_t size = 0;
  std::string sha256;
  std::string notes;  // not signed
  bool mandatory = false;
  std::string published_at;  // not signed
  std::string signature;     // standard Base64 of the 64-byte Ed25519 signature
};
VELTRANE_JSON_DECLARE(Manifest);

struct Status {
  std::string phase = "idle";  // idle checking available latest error downloading ready installing
  std::string currentVersion;
  std::string channel;
  std::string edition;
  bool enabled = false;
  bool autoCheck = false;
  std::string remoteVersion;
  std::string notes;
  std::string publishedAt;
  int64_t size = 0;
  int64_t downloaded = 0;
  int percent = 0;
  bool mandatory = false;
  std::string error;
};
VELTRANE_JSON_DECLARE(Status);

// Build settings, given by start-up before Init: the maker's web origin (its host, and port when
// it names one, is the one trusted host; the manifest is fetched over https from there) and the
// Ed25519 public key as standard Base64. An empty origin fails every check with
// "更新服务器地址未配置" before anything is sent.
void SetOrigin(std::string_view origin);
void SetPublicKey(std::string_view base64Key);

void Init(std::string_view version, std::string_view edition);
bool Enabled();
Status State();
veltrane::Status SetAutoCheck(bool on);
bool AutoCheckEnabled();
// Whether the manifest offers a newer version.
Result<bool> Check();
// Starts the download task and returns at once.
veltrane::Status Download();
veltrane::Status Install();
// The automatic check: returns at once in the dev edition, else 20 s, then a check every 6 h while
// the preference is on, until stopped.
void AutoLoop(std::stop_token stop = {});
// The updater's own download folder, "updates" in the data directory.
std::string Dir();
// The download folder's files that must stay: the verified installer, and the ".part" file while
// a download runs; cleaned Windows paths.
std::map<std::string, bool> ActiveFiles();

// The signed text: channel, version, address, sha256 (trimmed, lower case), size, mandatory,
// joined by "\n".
std::string SignPayload(const Manifest& m);

namespace detail {
std::string NormalizeVersion(std::string_view v);
bool Newer(std::string_view remote, std::string_view local);

struct Trust {
  bool dev = false;
  std::string trustedHost;  // host[:port]
  std::string publicKey;    // Base64
};
// Validates m fetched from endpoint; on success a relative url has been replaced by its resolved form.
veltrane::Status ValidateManifest(Manifest& m, std::string_view endpoint, const Trust& trust);

// Tests: waits for a running download task to end.
void WaitDownload();
// Tests: back to the state before Init, the download task ended.
void Reset();
}  // namespace detail

}  // namespace veltrane::update
