// The application's start as a user makes it, timed in fresh processes
// that this bench starts from itself: to the window shown, with the
// catalogue cached and not, and the load steps apart.

#pragma once

#include <QString>

namespace catalogue_bench {

// In the fresh process started with "--cold-start {spawned}": the start on
// the game_list.json in the current directory. Prints one line of figures
// for the parent and ends the process.
[[noreturn]] void cold_start(int argc, char *argv[], double spawned);
// In the fresh process started with "--cold-steps": the three load steps,
// one after the other, printed as one line. Ends the process.
[[noreturn]] void cold_steps(int argc, char *argv[]);

// In the parent: the starts on an empty catalogue and on the one in `directory`.
bool measure_cold_starts(const QString &directory);

} // namespace catalogue_bench
