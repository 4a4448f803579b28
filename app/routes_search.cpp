// The global search box. No activity-log entry is written.
#include "app/routes.h"

#include "base/json_record.h"
#include "internal/search/search.h"

namespace veltrane::app {

void handleSearch(const Request& r, Reply& w) { jsonResp(w, 200, search::Query(r.Query("q").value_or(""))); }

}  // namespace veltrane::app
