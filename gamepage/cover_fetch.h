#pragma once

#include <QByteArray>
#include <QString>
#include <QThread>

#include <atomic>
#include <chrono>

// Outcome of fetching a game's cover: the first picture of its catalogue page.
struct CoverFetch {
    enum class Outcome { Picture, NoImage, Failed };
    Outcome outcome = Outcome::Failed;
    QByteArray data; // the picture's bytes, for Picture
    QString reason;  // why it failed, for Failed
};

inline constexpr std::chrono::milliseconds cover_wait_timeout{5'000}; // connection, each wait for data
// Page and picture together: each may use one whole wait.
inline constexpr std::chrono::milliseconds cover_load_budget{10'000};
// Reading the page: a cover is not worth more of a processor.
inline constexpr std::chrono::milliseconds cover_parse_budget{1'000};
inline constexpr qsizetype max_cover_picture_size = 16 * 1024 * 1024;

// Fetches the page at game_url and then its first img element's src. The
// time-out bounds the connection and each wait for data; the budget bounds
// the whole load, after which it fails with "the cover took longer than
// {budget}", whichever clock notices first. Setting abort (from any thread)
// ends the load within about a second. Never throws.
CoverFetch fetch_cover(const QString &game_url, std::chrono::milliseconds timeout = cover_wait_timeout,
                       std::chrono::milliseconds budget = cover_load_budget,
                       const std::atomic<bool> *abort = nullptr);

// Runs fetch_cover on a thread of its own and reports its outcome once,
// through exactly one of its signals.
class CoverFetchThread : public QThread {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CoverFetchThread)

public:
    explicit CoverFetchThread(const QString &game_url, std::chrono::milliseconds timeout = cover_wait_timeout,
                              std::chrono::milliseconds budget = cover_load_budget);

    // Ends a running load promptly, for a page that goes away.
    void abort() { aborted.store(true); }

    const QString game_url;
    const std::chrono::milliseconds timeout;
    const std::chrono::milliseconds budget;

signals:
    void picture_fetched(const QByteArray &data);
    void no_image_found();
    void fetch_failed(const QString &reason);

protected:
    void run() override;
    // On this thread: hands on the picture's bytes. A subclass may decode
    // them here instead, and report through a signal of its own.
    virtual void picture_arrived(const QByteArray &data) { emit picture_fetched(data); }

private:
    std::atomic<bool> aborted{false};
};
