#pragma once

#include <QStringList>
#include <QThread>

#include <atomic>
#include <chrono>

// Collects the part links of a game from its catalogue page: the anchors in
// the page's spoiler sections whose href holds file_host_domain. A page with
// more than 1,000 of them is refused.
// Throws Error whose message begins "Error extracting links: ".
QStringList extract_links(const QString &url, const QString &file_host_domain,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30),
                          const std::atomic<bool> *abort = nullptr);

// Runs extract_links on a thread of its own and reports once through finished.
class LinkExtractionThread final : public QThread {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(LinkExtractionThread)

public:
    LinkExtractionThread(const QString &game_url, const QString &file_host_domain);

    // Ends a running fetch or page read promptly, for the application's shutdown.
    void abort() { aborted.store(true); }

    const QString game_url;
    const QString file_host_domain;

signals:
    void finished(bool success, const QStringList &links, const QString &error_message);

protected:
    void run() override;

private:
    std::atomic<bool> aborted{false};
};
