#pragma once

#include <QString>

#include <functional>
#include <memory>

class QWidget;

using WindowFactory = std::function<std::unique_ptr<QWidget>()>;

// Metadata, widget style and dark palette, before any widget exists.
void configure_application();

// Needs the QApplication object. Configures the application, builds and shows the window that make_window
// returns, arms the welcome box and runs the event loop. Returns the loop's
// result, or 1 after the "Startup Error" box when building the window failed.
int run_application(const WindowFactory &make_window);

QString welcome_text(const QString &website_url);
