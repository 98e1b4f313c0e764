#pragma once
// The program from start to end: settings, window, main loop, shutdown.

namespace app {

// Starts the program, runs its main loop until the main window is closed and shuts down.
// Returns the process's exit status.
int Run();

}  // namespace app
