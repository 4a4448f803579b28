// The hardware summary and the physical drives' health.
#include "app/routes.h"

#include "base/json_record.h"
#include "internal/hardware/hardware.h"

namespace veltrane::app {

void handleHardware(const Request&, Reply& w) { jsonResp(w, 200, hardware::Get()); }

void handleHardwareHealth(const Request&, Reply& w) { jsonResp(w, 200, json::ToValue(hardware::Health())); }

}  // namespace veltrane::app
