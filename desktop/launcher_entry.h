#pragma once

// The progress the taskbar and the docks show on the application's entry:
// com.canonical.Unity.LauncherEntry "Update" signals on the session bus.
// Sending a signal never waits for anyone.
class LauncherEntry {
public:
    // Shows fraction (0 to 1) of the bar; sent only when the shown
    // hundredth changes.
    void show_progress(double fraction);
    // No bar any more.
    void clear();

private:
    // The hundredth on show; -1 when no bar is.
    int shown = -1;
};
