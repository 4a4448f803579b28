// behavior.json as settings: decoded over the defaults.
#include "base/json_record.h"
#include "internal/avprotect/behavior.h"

namespace veltrane::av::protect {

VELTRANE_JSON(BehaviorConfig, enabled, autoQuarantine, procWatch, fileWatch, regWatch, netWatch)

BehaviorConfig parseBehaviorConfig(std::string_view body) {
  BehaviorConfig c;
  (void)json::Decode(body, c);  // Go's rules: a type mismatch still fills the other fields
  return c;
}

}  // namespace veltrane::av::protect
