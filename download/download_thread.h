#pragma once

#include "download/part_plan.h"

#include <QHash>
#include <QList>
#include <QMutex>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QThread>

#include <atomic>
#include <chrono>
#include <functional>

// Downloads a planned batch of parts on a thread of its own: resolves each
// part's page, skips complete files, continues the link's own partial file
// when there is one, and reports every step through progress and the
// outcome of the batch once through finished.
class DownloadThread final : public QThread {
    Q_OBJECT

public:
    // The parts in download order; file_host_domain is sent with each transfer.
    DownloadThread(PartPlan plan, const QString &file_host_domain);
    // A batch still running is shut down and waited for.
    ~DownloadThread() override;
    Q_DISABLE_COPY_MOVE(DownloadThread)

    // Ends the batch once the part under way is done. Any thread, any time.
    void stop();
    // Ends the batch as stop() does, but without waiting for the part under
    // way: its request ends within about a second, and the bytes it kept
    // make it count as partial, not failed. Any thread, any time.
    void stop_now();
    // For application shutdown: the request under way ends within about a
    // second (its partial file stays) and run() returns without finished.
    void shutdown();

    // About one frame: a screen shows no more, however fast reports come.
    static constexpr std::chrono::milliseconds report_batch_interval{16};
    using ReportHandler =
        std::function<void(const QString &message, int progress, qint64 downloaded, qint64 total)>;
    // Before start(): hands every report, in order, also to handler, on the
    // thread this object lives in, while context exists. A report after a
    // pause is handed over at once; a steady stream comes in batches, at
    // most one per report_batch_interval, and always ahead of the finished
    // (and the thread's end) that follows it.
    void deliver_reports_to(QObject *context, ReportHandler handler);

    // Safe from any thread while the batch runs.
    int completed_count() const;
    int partial_count() const;

signals:
    void progress(const QString &message, int progress, qint64 downloaded, qint64 total);
    // The batch's outcome; QThread::finished follows once run() has returned.
    void finished(bool success, const QString &message);

protected:
    void run() override;
    bool event(QEvent *event) override;
    void timerEvent(QTimerEvent *event) override;

private:
    struct Report {
        QString message;
        int progress = 0;
        qint64 downloaded = 0;
        qint64 total = 0;
    };

    struct PartialEntry {
        qint64 downloaded = 0;
        qint64 total = 0;
        int progress = 0;
    };

    // Throws on any failure of the part.
    void process(const PlannedPart &part);
    void run_batch();
    void report(const QString &message, int progress, qint64 downloaded, qint64 total);
    // Worker thread: what waits now is handed over ahead of any later signal.
    void hand_over_reports();
    void emit_finished(bool success, const QString &message);
    // Receiving thread: hands what waits to the handler.
    void handle_waiting_reports();
    void record_partial(const QString &file_name, const PartialEntry &entry);
    void record_completed(const QString &file_name);
    void keep_cut_part(const PlannedPart &part);

    const PartPlan plan;
    const QString file_host_domain;
    std::atomic<bool> should_stop{false};
    std::atomic<bool> shutting_down{false};
    // Set by stop_now and shutdown; passed into every request, which it ends.
    std::atomic<bool> abort_requests{false};

    QPointer<QObject> report_context;
    ReportHandler report_handler;
    // Filled on the worker thread, drained where this object lives.
    QMutex reports_mutex;
    QList<Report> waiting_reports;
    // Set while a hand-over is on its way or batch_timer runs: the worker
    // then posts nothing. Guarded by reports_mutex.
    bool hand_over_pending = false;
    QList<Report> handled_reports;
    int batch_timer = 0;

    // Guards both collections; never held while emitting or transferring.
    mutable QMutex mutex;
    QSet<QString> completed_files;
    QHash<QString, PartialEntry> partial_files;
};
