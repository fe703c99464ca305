#include "download/download_thread.h"

#include "base/error.h"
#include "download/part_naming.h"
#include "download/transfer.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFileInfo>
#include <QMutexLocker>
#include <QStringBuilder>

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

DownloadThread::DownloadThread(const QStringList &links, const QString &game_name,
                               const QString &download_folder, const QList<bool> &optional_flags,
                               const QString &file_host_domain)
    : links(links)
    , game_name(game_name)
    , download_folder(download_folder)
    , optional_flags(optional_flags)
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
    bool first_waiting = false;
    {
        const QMutexLocker lock(&reports_mutex);
        first_waiting = waiting_reports.isEmpty();
        waiting_reports.append({message, progress_value, downloaded, total});
    }
    // One wake-up per batch: reports that arrive before it is handled ride along.
    if (first_waiting)
        QCoreApplication::postEvent(this, new QEvent(reports_waiting));
}

bool DownloadThread::event(QEvent *event)
{
    if (event->type() != reports_waiting)
        return QThread::event(event);
    {
        const QMutexLocker lock(&reports_mutex);
        handled_reports.swap(waiting_reports);
    }
    for (const Report &waiting : std::as_const(handled_reports)) {
        if (!report_context)
            break;
        report_handler(waiting.message, waiting.progress, waiting.downloaded, waiting.total);
    }
    // Kept for its capacity: the next batch needs no allocation.
    handled_reports.clear();
    return true;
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

void DownloadThread::record_partial(const QString &filename, const PartialEntry &entry)
{
    const QMutexLocker lock(&mutex);
    partial_files.insert(filename, entry);
}

void DownloadThread::record_completed(const QString &filename)
{
    const QMutexLocker lock(&mutex);
    completed_files.insert(filename);
    partial_files.remove(filename);
}

void DownloadThread::keep_cut_part(qsizetype index, const QString &filename)
{
    const QFileInfo partial(partial_file_path(part_file_path(download_folder, filename), links.at(index)));
    if (!partial.isFile() || partial.size() == 0)
        return;
    const QMutexLocker lock(&mutex);
    // An entry from the part's own reports already says more.
    if (!partial_files.contains(filename))
        partial_files.insert(filename, {partial.size(), 0, 0});
}

void DownloadThread::run()
{
    // After a shutdown nothing listens any more: run() just returns.
    try {
        const QString count = QString::number(links.size());
        int failed = 0;
        for (qsizetype index = 0; index < links.size(); ++index) {
            if (should_stop || shutting_down)
                break;
            report(u"Processing file " % QString::number(index + 1) % u'/' % count % u"...", 0, 0, 0);
            QString filename;
            try {
                process(index, filename);
            } catch (const std::exception &error) {
                if (shutting_down)
                    return;
                // Cut by stop_now: nothing went wrong with the part itself.
                if (abort_requests) {
                    keep_cut_part(index, filename);
                    break;
                }
                ++failed;
                report(u"Failed: " % filename % u" - " % message_of(error), 0, 0, 0);
            }
        }
        if (shutting_down)
            return;
        const QString completed = QString::number(completed_count());
        if (should_stop)
            emit finished(false, u"Download stopped. " % completed % u" files completed, " %
                                     QString::number(partial_count()) % u" files partial.");
        else if (failed > 0)
            emit finished(false, u"Download finished with errors. " % completed % u" files completed, " %
                                     QString::number(failed) % u" files failed.");
        else
            emit finished(true, u"Successfully downloaded " % completed % u" files!");
    } catch (const std::exception &error) {
        if (!shutting_down)
            emit finished(false, u"Download failed: " % message_of(error));
    }
}

void DownloadThread::process(qsizetype index, QString &filename)
{
    const QString &link = links.at(index);
    const bool is_optional = index < optional_flags.size() && optional_flags.at(index);
    filename = extract_filename(link, game_name, is_optional, file_host_domain);
    // The page is fetched even for a file that is then skipped.
    const QString direct_link = find_download_link(link, &abort_requests);
    const QString path = part_file_path(download_folder, filename);

    if (complete_file_size(path) >= 0) {
        record_completed(filename);
        report(u"Skipping " % filename % u" - already complete", 100, 0, 0);
        return;
    }

    // Only this link's own partial file is continued, left by this run or an earlier one.
    const QFileInfo partial(partial_file_path(path, link));
    const bool resume = partial.isFile() && partial.size() > 0;
    const QString downloading = u"Downloading " % filename;
    download_file(
        direct_link, path, file_host_domain,
        [&](int percent, qint64 downloaded, qint64 total) {
            if (should_stop || shutting_down)
                return;
            report(downloading, percent, downloaded, total);
            if (percent < 100)
                record_partial(filename, {downloaded, total, percent});
        },
        resume, link, &abort_requests);
    record_completed(filename);
    report(u"Downloaded: " % filename, 100, 0, 0);
}
