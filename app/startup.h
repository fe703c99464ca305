#pragma once

#include <QString>

#include <functional>
#include <memory>

class QWidget;
struct Settings;

// Builds the main window from the settings read at start-up.
using WindowFactory = std::function<std::unique_ptr<QWidget>(const Settings &)>;

// Chooses Qt's own event loop over the GLib one, before the QApplication
// exists: GLib pays a wake-up for every queued event, which halves the rate
// at which a fast download's per-chunk reports can be shown. QT_NO_GLIB set
// in the environment is left as it is; one set here is removed again by
// run_application(), so that programs started later do not inherit it.
void select_event_loop();

// Metadata, widget style and dark palette, before any widget exists.
void configure_application();

// Needs the QApplication object. Removes QT_NO_GLIB if select_event_loop()
// set it, configures the application, reads the settings, builds and shows
// the window that make_window returns, arms the welcome box and runs the
// event loop. When the loop returns, aborts every transfer for good and
// destroys the window. Returns the loop's result, or 1 after the "Startup
// Error" box when a setting is unusable or building the window failed.
int run_application(const WindowFactory &make_window);

QString welcome_text(const QString &website_url);
