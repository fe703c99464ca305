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

// The cover load runs on the GUI thread, so each part of it is bounded.
inline constexpr std::chrono::milliseconds cover_wait_timeout{5'000}; // connection, each wait for data
// Page and picture together: each may use one whole wait.
inline constexpr std::chrono::milliseconds cover_load_budget{10'000};
// Reading the page: the window does not respond meanwhile.
inline constexpr std::chrono::milliseconds cover_parse_budget{1'000};
inline constexpr qsizetype max_cover_picture_size = 16 * 1024 * 1024;

// Fetches the page at game_url and then its first img element's src. The
// time-out bounds the connection and each wait for data; the budget bounds
// the whole load, after which it fails with "the cover took longer than
// {budget}". Never throws.
CoverFetch fetch_cover(const QString &game_url, std::chrono::milliseconds timeout = cover_wait_timeout,
                       std::chrono::milliseconds budget = cover_load_budget);
