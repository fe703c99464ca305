#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>

// Outcome of fetching a game's cover: the first picture of its catalogue page.
struct CoverFetch {
    enum class Outcome { Picture, NoImage, Failed };
    Outcome outcome = Outcome::Failed;
    QByteArray data; // the picture's bytes, for Picture
    QString reason;  // why it failed, for Failed
};

// Fetches the page at game_url and then its first img element's src, each
// request bounded by the time-out for the connection and each wait for data.
// Never throws.
CoverFetch fetch_cover(const QString &game_url, std::chrono::milliseconds timeout = std::chrono::seconds(5));
