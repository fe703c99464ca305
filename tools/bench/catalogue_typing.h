// One catalogue size measured inside one process: the main window loading
// it, keystrokes in the search field (hidden and shown window), the three
// load steps apart, and the checks of the fast paths.

#pragma once

namespace catalogue_bench {

// The file is game_list.json in the current directory; returns the
// process's exit code, 1 when a check found a difference.
int measure(int entry_count);

} // namespace catalogue_bench
