// The package's own resets, one per file that keeps state.
#pragma once

namespace veltrane::winget::detail {
void resetQueries();
void resetOps();
void resetNet();
}  // namespace veltrane::winget::detail
