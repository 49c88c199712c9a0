// The scikit-learn functions and methods run_nwe's native alpha search
// stands in for (nwe_search_surface.def), as they were at start-up.
#pragma once

namespace kr {

// Start-up, after the scikit-learn imports: records what every entry of the
// table refers to now. Runs no Python code and never fails: what cannot be
// recorded (no memory) leaves the native search off for the process.
void remember_search_surface();

// Whether every entry still refers to the object recorded at start-up (an
// entry absent then must still be absent, a module not loaded then must
// still not be loaded). Runs no Python code and raises nothing. About 300
// dictionary lookups.
bool search_surface_is_pristine();

}  // namespace kr
