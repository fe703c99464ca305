#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>

// The file host's intermediate page, which names the direct address of a
// part. The time-out bounds the connection and each wait for data, not the
// whole transfer; the file itself is fetched with the same bound.
inline constexpr std::chrono::milliseconds transfer_timeout{30'000};

// What the file host is told it is talking to, for its pages and its files.
inline const QByteArray file_host_user_agent =
    QByteArrayLiteral("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36");

// The direct address named by the page at page_url, as download_link_in_page
// reads it (download_link.h). Blocks the calling thread and follows redirects;
// when `abort` is set (from any thread) the request ends within about a
// second. Throws Error "Error finding download link: ..." for any
// answer but 200, a page naming neither, or a failure.
QString find_download_link(const QString &page_url, const std::atomic<bool> *abort = nullptr,
                           std::chrono::milliseconds timeout = transfer_timeout);
