#pragma once

#include <QByteArray>
#include <QString>

// A 1280 x 720 PNG picture for a game: a gradient in colours derived from the
// game's path, with its title written across. Needs a QGuiApplication and
// must run on its thread.
QByteArray render_cover_png(const QString &path, const QString &title);
