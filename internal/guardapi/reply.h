// The backend's replies: the envelope and how its data lands in a Status. Apart from the network
// code, so that the fuzz target builds it alone.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/guardapi/guardapi.h"

namespace veltrane::guardapi {

using Table = std::map<std::string, json::Value>;

// The reply envelope: code 0 is success; numbers in data are read as doubles.
struct apiResp {
  int64_t code = 0;
  std::string msg;
  std::optional<Table> data;
};
VELTRANE_JSON_DECLARE(apiResp);

// The first text that is not blank, returned as it was.
std::string firstNonBlank(std::string_view a, std::string_view fallback);
// A member of a table or of an object value; nullptr when absent (or not an object).
const json::Value* member(const Table& t, std::string_view key);
const json::Value* member(const json::Value& obj, std::string_view key);
// The configuration and notices as generic decoding would hold them (see reply.cpp).
void toGoValues(Status& s);

// The reply's data taken into s: uid, configVersion, serverTime, account and plan.
void applyData(const std::optional<Table>& data, Status& s);
// A configuration reply's version and items.
void applyConfig(const apiResp& rep, Status& s);
// A notice reply's items.
void applyNotices(const apiResp& rep, Status& s);

}  // namespace veltrane::guardapi
