// Package guardapi: the device binding on the maker's backend (attach, heartbeat, remote config).
//
// The binding of this installation to the logged-in user's account on the maker's device backend:
// a persistent device id, an attach after login, a heartbeat every five minutes, and the remote
// configuration table and notices the backend hands back. The status is kept in memory under one
// lock and mirrored to "guard_state.json"; callers get copies.
//
// Attach and Heartbeat hold the lock across their backend requests (up to three of 10 s each), so
// a StatusSnapshot taken meanwhile waits for the running operation and sees its outcome.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace veltrane::guardapi {

struct Status {
  std::string deviceId;
  std::string deviceName;
  int64_t uid = 0;
  std::string account;
  bool attached = false;
  int64_t lastOk = 0;  // Unix seconds of the last success
  std::string lastError;
  std::string configVersion;
  // Backend numbers in these are doubles, as the backend's JSON decodes. null before the first fetch.
  std::optional<std::map<std::string, json::Value>> config;
  std::optional<std::vector<json::Value>> notices;  // objects only; null when none
  std::string plan;
  std::string planName;
  int64_t serverTime = 0;

  // Out of line: the JSON values are complete only where json.hpp is included.
  Status();
  Status(const Status&);
  Status(Status&&) noexcept;
  Status& operator=(const Status&);
  Status& operator=(Status&&) noexcept;
  ~Status();
};
VELTRANE_JSON_DECLARE(Status);

// The backend's origin, a build setting that start-up passes on before anything runs; "" leaves
// every request failing with "管家后台地址未配置". Only an https origin is ever sent to.
void SetBase(std::string_view origin);
std::string Base();

// The build's version and edition, trimmed (start-up, before Start).
void SetBuild(std::string_view version, std::string_view edition);
std::string AppVersion();  // "1.0.0.0" until SetBuild

// The stored device id; a missing or invalid "guard_device_id" gets a new one (32 hex digits,
// written 0600). Creation is serialised, so concurrent first calls agree on one id.
std::string DeviceID();

// Binds the device to the token's account; user supplies "username" (any JSON value; a non-object
// counts as empty). A blank token changes nothing and answers lastError "没有登录令牌".
Status Attach(std::string_view token, const json::Value& user);
// One heartbeat with the stored token.
Status Heartbeat();
// Starts the background loop (8 s, then a pass every 300 s on base/clock) and returns at once.
void Start();
Status StatusSnapshot();
// Forgets the binding (logout): a fresh status, saved.
void Clear();

namespace detail {
// Tests: stops the loop and forgets the loaded status, so the next call reads the files again.
void Reset();
// A reply body decoded as the envelope and taken into st as attach, configuration and notice
// replies are; false when it is not the envelope. For the fuzz target.
bool ApplyReply(std::string_view body, Status& st);
// The value readers used on the backend's tables.
std::string Str(const json::Value* v);
double Num(const json::Value* v);
}  // namespace detail

}  // namespace veltrane::guardapi
