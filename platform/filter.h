// The Filter Manager's user-mode side: the communication port of a file-system minifilter that asks,
// for each file open it cares about, whether to let it through, and the DOS device names that its
// paths use ("\Device\HarddiskVolume3\..." for C:\...).
//
// Calls answer as the Windows functions do: 0 or an HRESULT. Backends:
//   - none (the default): the filter library is missing, Load answers false;
//   - fanotify, when machine.json asks for it ("filter": {"fanotify": ["C:\\Users\\u\\Downloads", ...]}):
//     FAN_OPEN_PERM on the files directly inside those folders, each open made into the driver's
//     message below with the file's device path; needs root;
//   - a test's own (ScopedBackend, testing/fake_filter.h).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/seam.h"

namespace veltrane::platform::filter {

// HRESULTs the port calls answer with.
inline constexpr uint32_t kOK = 0;
inline constexpr uint32_t HResultFromWin32(uint32_t code) { return code == 0 ? 0 : 0x80070000u | (code & 0xFFFFu); }
inline constexpr uint32_t kAccessDenied = HResultFromWin32(5);
inline constexpr uint32_t kInvalidHandle = HResultFromWin32(6);
inline constexpr uint32_t kInsufficientBuffer = HResultFromWin32(122);
inline constexpr uint32_t kOperationAborted = HResultFromWin32(995);
inline constexpr uint32_t kPortNotFound = 0x80070002u;  // the driver is not loaded

// The driver's message: the Filter Manager's header (reply length, alignment, message id), then
// the body: a 32-bit field (12 or more when a path follows), 8 bytes the client does not read, and
// the path in UTF-16 up to a zero unit or the end of the buffer.
inline constexpr size_t kMessageSize = 1076;
inline constexpr size_t kReplySize = 20;
inline constexpr size_t kPathOffset = 28;
inline constexpr size_t kPathUnits = (kMessageSize - kPathOffset) / 2;  // 524

// A message with the given id and body field; the path is cut to kPathUnits and zero-ended when
// shorter. The driver's side of the layout, for the backends and tests.
std::array<uint8_t, kMessageSize> MakeMessage(uint64_t id, uint32_t bodyField, std::u16string_view path);

// An open port. Shared, so that a handle taken by one thread stays valid while another uses it.
class Port {
 public:
  virtual ~Port() = default;
  // Blocks until the next message and copies it into buf (at most buf.size() bytes). Fails with
  // kOperationAborted once Cancel was called.
  virtual uint32_t GetMessage(std::span<uint8_t> buf) = 0;
  // Answers the message whose id the reply carries in bytes 8-15.
  virtual uint32_t ReplyMessage(std::span<const uint8_t> reply) = 0;
  // Wakes a waiting GetMessage and makes later ones fail, from any thread. The descriptor stays
  // open until Close, so a receive never reads one that was closed and reused meanwhile.
  virtual void Cancel() = 0;
  // Closes the port; questions still unanswered are let through.
  virtual void Close() = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // The filter library could be loaded.
  virtual bool Load() = 0;
  virtual uint32_t Connect(std::string_view portName, std::shared_ptr<Port>& out) = 0;
};

// The backend the machine profile chooses (or the test's). Load once and keep the answer.
bool Load();
// FilterConnectCommunicationPort: no options, no context, no security attributes.
uint32_t Connect(std::string_view portName, std::shared_ptr<Port>& out);

// QueryDosDeviceW for a drive ("C:"): its device ("\Device\HarddiskVolume<n>", machine.json's
// "device" of the drive, else n = the drive's place in the drive list + 1); nullopt for a name that
// is not a drive of this machine.
std::optional<std::string> QueryDosDevice(std::string_view name);

// Tests: the backend every call goes to for the life of the object; nullptr means the machine's
// own.
class ScopedBackend : public Seam<std::shared_ptr<Backend>>::Scoped {
 public:
  explicit ScopedBackend(std::shared_ptr<Backend> b);
};

}  // namespace veltrane::platform::filter
