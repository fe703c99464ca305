// A DownloadThread batch of one generated loopback body, every report
// handled on the main thread by a shown DownloadDialog's update_progress,
// against the curl tool writing the same body:
// runs alternating, medians printed, the file deleted after each run. Also
// how far the receiver falls behind the worker, and peak memory.
// Arguments: [rounds] [size in MiB].

#include "app/startup.h"
#include "download/download_dialog.h"
#include "download/download_thread.h"
#include "loopback_body.h"
#include "net/http_client.h"
#include "ui/gaming_progress_bar.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QStorageInfo>
#include <QTemporaryDir>

#include <atomic>
#include <memory>

using bench::mib;

namespace {

struct WorkerRun {
    double seconds = 0; // from start() to the handling of finished on the main thread
    double max_lag = 0; // seconds between emitting a report and handling it
    qint64 emitted = 0;
    qint64 handled = 0;
    bool success = false;
};

WorkerRun time_worker(const QString &page_url, const QString &folder, qint64 size, DownloadDialog &dialog)
{
    const qint64 expected_reports = (size + 8191) / 8192 + 2;
    // Emission times, written on the worker thread before each report is queued.
    auto emitted_at = std::make_unique<std::atomic<qint64>[]>(size_t(expected_reports + 16));
    std::atomic<qint64> emitted{0};
    QElapsedTimer clock;

    WorkerRun run;
    DownloadThread worker({page_url}, QStringLiteral("Bench"), folder, {}, QStringLiteral("127.0.0.1"));
    QObject receiver;
    QEventLoop loop;
    // Connected first, so that it runs before the queued report is posted.
    QObject::connect(
        &worker, &DownloadThread::progress, &receiver,
        [&](const QString &, int, qint64, qint64) {
            const qint64 index = emitted.fetch_add(1);
            if (index < expected_reports + 16)
                emitted_at[size_t(index)] = clock.nsecsElapsed();
        },
        Qt::DirectConnection);
    QObject::connect(&worker, &DownloadThread::progress, &receiver,
                     [&](const QString &message, int progress, qint64 downloaded, qint64 total) {
                         const qint64 index = run.handled++;
                         if (index < expected_reports + 16)
                             run.max_lag = std::max(
                                 run.max_lag, double(clock.nsecsElapsed() - emitted_at[size_t(index)]) / 1e9);
                         dialog.update_progress(message, progress, downloaded, total);
                     });
    QObject::connect(&worker, &DownloadThread::finished, &receiver,
                     [&](bool success, const QString &message) {
                         run.seconds = double(clock.nsecsElapsed()) / 1e9;
                         run.success = success && message == u"Successfully downloaded 1 files!";
                         if (!run.success)
                             std::fprintf(stderr, "worker: %s\n", qPrintable(message));
                     });
    QObject::connect(&worker, &QThread::finished, &loop, &QEventLoop::quit);
    clock.start();
    worker.start();
    loop.exec();
    worker.wait();
    run.emitted = emitted;
    if (run.success && QFileInfo(QDir(folder).filePath(QStringLiteral("Bench_page"))).size() != size) {
        std::fprintf(stderr, "worker: the file has the wrong size\n");
        run.success = false;
    }
    return run;
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    net::global_init();
    select_event_loop(); // as the application does
    QApplication app(argc, argv);
    bench::Setup setup(app.arguments());
    if (!setup.ready)
        return 1;
    const int rounds = setup.rounds;
    const qint64 size = setup.size;
    const QTemporaryDir &dir = setup.dir;
    const bench::LoopbackBody &server = setup.server;
    const QString worker_file = dir.filePath(QStringLiteral("Bench_page"));
    const QString curl_file = dir.filePath(QStringLiteral("curl.bin"));
    DownloadDialog dialog(QStringLiteral("Bench"), {server.url("/page")}, QStringLiteral("127.0.0.1"));
    dialog.progress_bar->show();
    dialog.show();

    // Each queued report wakes the main thread through its event dispatcher,
    // whose kind (glib's or Qt's own, QT_NO_GLIB=1) weighs on the figures.
    std::printf("body %lld MiB from %s into %s, %d rounds, alternating, after one untimed run each\n"
                "main thread event dispatcher: %s\n",
                size / mib, qPrintable(server.url("/body")), qPrintable(dir.path()), rounds,
                QAbstractEventDispatcher::instance()->metaObject()->className());
    std::vector<double> worker_times;
    std::vector<double> curl_times;
    double max_lag = 0;
    for (int round = -1; round < rounds; ++round) {
        const WorkerRun run = time_worker(server.url("/page"), dir.path(), size, dialog);
        QFile::remove(worker_file);
        const double curl = bench::time_curl(server.url("/body"), curl_file, size);
        QFile::remove(curl_file);
        if (!run.success || run.handled != run.emitted || curl <= 0) {
            std::fprintf(stderr, "failed: %lld reports emitted, %lld handled\n", run.emitted, run.handled);
            return 1;
        }
        if (round < 0) {
            std::printf("  warm-up   worker %7.3f s, curl %7.3f s\n", run.seconds, curl);
            continue;
        }
        worker_times.push_back(run.seconds);
        curl_times.push_back(curl);
        max_lag = std::max(max_lag, run.max_lag);
        std::printf("  round %d  worker %7.3f s %8.1f MiB/s (%lld reports, receiver at most %.3f s behind)"
                    "  curl %7.3f s %8.1f MiB/s\n",
                    round + 1, run.seconds, double(size) / mib / run.seconds, run.handled, run.max_lag, curl,
                    double(size) / mib / curl);
    }

    const double worker = bench::median(worker_times);
    const double curl = bench::median(curl_times);
    std::printf("median worker     %7.3f s  %8.1f MiB/s\n", worker, double(size) / mib / worker);
    std::printf("median curl tool  %7.3f s  %8.1f MiB/s\n", curl, double(size) / mib / curl);
    std::printf("worker / curl throughput  %.2f   (target at least 0.90)\n", curl / worker);
    std::printf("dialog at most %.3f s behind the worker   (target at most 1 s)\n", max_lag);
    std::printf("peak memory: this process %.1f MiB, server included   (target under 100 MB)\n",
                bench::peak_memory_mib());
    return 0;
}
