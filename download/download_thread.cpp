#include "download/download_thread.h"

#include "base/error.h"
#include "download/part_naming.h"
#include "download/transfer.h"
#include "net/http_client.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFileInfo>
#include <QMutexLocker>
#include <QStringBuilder>
#include <QTimerEvent>

#include <utility>

namespace {

// Posted to the worker object (which lives on the thread that made it) when
// reports start to wait for their handler.
const QEvent::Type reports_waiting = QEvent::Type(QEvent::registerEventType());

QString message_of(const std::exception &error)
{
    if (const auto *own = dynamic_cast<const Error *>(&error))
        return own->message();
    return QString::fromLocal8Bit(error.what());
}

} // namespace

DownloadThread::DownloadThread(PartPlan plan, const QString &file_host_domain)
    : plan(std::move(plan))
    , file_host_domain(file_host_domain)
{}

DownloadThread::~DownloadThread()
{
    shutdown();
    wait();
}

void DownloadThread::stop()
{
    should_stop = true;
}

void DownloadThread::stop_now()
{
    should_stop = true;
    abort_requests = true;
}

void DownloadThread::shutdown()
{
    shutting_down = true;
    abort_requests = true;
}

void DownloadThread::deliver_reports_to(QObject *context, ReportHandler handler)
{
    Q_ASSERT(!isRunning());
    report_context = context;
    report_handler = std::move(handler);
}

void DownloadThread::report(const QString &message, int progress_value, qint64 downloaded, qint64 total)
{
    emit progress(message, progress_value, downloaded, total);
    if (!report_handler)
        return;
    bool post = false;
    {
        const QMutexLocker lock(&reports_mutex);
        waiting_reports.append({message, progress_value, downloaded, total});
        post = !std::exchange(hand_over_pending, true);
    }
    if (post)
        QCoreApplication::postEvent(this, new QEvent(reports_waiting));
}

void DownloadThread::hand_over_reports()
{
    {
        const QMutexLocker lock(&reports_mutex);
        if (waiting_reports.isEmpty())
            return;
        hand_over_pending = true;
    }
    // Posted even while batch_timer runs: queued events keep their order,
    // so these reports reach the handler before the signal that follows.
    QCoreApplication::postEvent(this, new QEvent(reports_waiting));
}

void DownloadThread::emit_finished(bool success, const QString &message)
{
    hand_over_reports();
    emit finished(success, message);
}

bool DownloadThread::event(QEvent *event)
{
    if (event->type() != reports_waiting)
        return QThread::event(event);
    handle_waiting_reports();
    return true;
}

void DownloadThread::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == batch_timer)
        handle_waiting_reports();
    else
        QThread::timerEvent(event);
}

void DownloadThread::handle_waiting_reports()
{
    {
        const QMutexLocker lock(&reports_mutex);
        handled_reports.swap(waiting_reports);
        // The stream has paused: the next report is posted at once.
        if (handled_reports.isEmpty())
            hand_over_pending = false;
    }
    if (handled_reports.isEmpty()) {
        if (batch_timer != 0)
            killTimer(std::exchange(batch_timer, 0));
        return;
    }
    for (const Report &waiting : std::as_const(handled_reports)) {
        if (!report_context)
            break;
        report_handler(waiting.message, waiting.progress, waiting.downloaded, waiting.total);
    }
    // Kept for its capacity: the next batch needs no allocation.
    handled_reports.clear();
    // A stream of reports wakes this thread once per interval, not once
    // for every few chunks, and the widgets repaint as often.
    if (batch_timer == 0)
        batch_timer = startTimer(report_batch_interval);
}

int DownloadThread::completed_count() const
{
    const QMutexLocker lock(&mutex);
    return int(completed_files.size());
}

int DownloadThread::partial_count() const
{
    const QMutexLocker lock(&mutex);
    return int(partial_files.size());
}

void DownloadThread::record_partial(const QString &file_name, const PartialEntry &entry)
{
    const QMutexLocker lock(&mutex);
    partial_files.insert(file_name, entry);
}

void DownloadThread::record_completed(const QString &file_name)
{
    const QMutexLocker lock(&mutex);
    completed_files.insert(file_name);
    partial_files.remove(file_name);
}

void DownloadThread::keep_cut_part(const PlannedPart &part)
{
    const QFileInfo partial(part.partial_path);
    if (!partial.isFile() || partial.size() == 0)
        return;
    const QMutexLocker lock(&mutex);
    // An entry from the part's own reports already says more.
    if (!partial_files.contains(part.file_name))
        partial_files.insert(part.file_name, {partial.size(), 0, 0});
}

void DownloadThread::run()
{
    // The batch's pages and files go over the connections servers keep open.
    const net::Session session;
    run_batch();
    hand_over_reports();
}

void DownloadThread::run_batch()
{
    // After a shutdown nothing listens any more: run() just returns.
    try {
        const QString count = QString::number(plan.size());
        // Counted once per link, whatever its name.
        int failed = 0;
        FinalPathOwners owners;
        for (qsizetype index = 0; index < plan.size(); ++index) {
            if (should_stop || shutting_down)
                break;
            report(u"Processing file " % QString::number(index + 1) % u'/' % count % u"...", 0, 0, 0);
            const PlannedPart &part = plan.at(index);
            // Neither written over nor taken for this link's complete file.
            if (!owners.claim(part)) {
                ++failed;
                report(u"Failed: " % part.file_name % u" - another part of this batch has the same file name",
                       0, 0, 0);
                continue;
            }
            try {
                process(part);
            } catch (const std::exception &error) {
                if (shutting_down)
                    return;
                // Cut by stop_now: nothing went wrong with the part itself.
                if (abort_requests) {
                    keep_cut_part(part);
                    break;
                }
                ++failed;
                report(u"Failed: " % part.file_name % u" - " % message_of(error), 0, 0, 0);
            }
        }
        if (shutting_down)
            return;
        const QString completed = QString::number(completed_count());
        if (should_stop)
            emit_finished(false, u"Download stopped. " % completed % u" files completed, " %
                                     QString::number(partial_count()) % u" files partial.");
        else if (failed > 0)
            emit_finished(false, u"Download finished with errors. " % completed % u" files completed, " %
                                     QString::number(failed) % u" files failed.");
        else
            emit_finished(true, u"Successfully downloaded " % completed % u" files!");
    } catch (const std::exception &error) {
        if (!shutting_down)
            emit_finished(false, u"Download failed: " % message_of(error));
    }
}

void DownloadThread::process(const PlannedPart &part)
{
    const QString &file_name = part.file_name;
    // The page is fetched even for a file that is then skipped.
    const QString direct_link = find_download_link(part.link, &abort_requests);

    // Looked at again now: the file may have completed or vanished since the
    // plan was made, or an earlier part of this batch wrote it.
    const bool already_complete = complete_file_size(part.final_path) >= 0;
    if (!already_complete) {
        const QString downloading = u"Downloading " % file_name;
        // Only this link's own partial file is continued, left by this run or an earlier one.
        download_part(
            direct_link, part, file_host_domain,
            [&](int percent, qint64 downloaded, qint64 total) {
                if (should_stop || shutting_down)
                    return;
                report(downloading, percent, downloaded, total);
                if (percent < 100)
                    record_partial(file_name, {downloaded, total, percent});
            },
            &abort_requests);
    }
    record_completed(file_name);
    report(already_complete ? QString(u"Skipping " % file_name % u" - already complete")
                            : QString(u"Downloaded: " % file_name),
           100, 0, 0);
}
