// A DownloadThread batch of one generated loopback body, every report
// handled on the main thread by a shown DownloadDialog's update_progress,
// against the curl tool writing the same body, also followed by `sync` of its
// file (durable, as the worker's files are):
// runs alternating, medians printed, the file deleted after each run. Also
// how far the receiver falls behind the worker, and peak memory.
// Arguments: [rounds] [size in MiB].

#include "app/startup.h"
#include "download/download_dialog.h"
#include "download/download_thread.h"
#include "download/part_plan.h"
#include "download/transfer.h"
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
    double max_lag = 0;
    double curl_peak = 0; // seconds between emitting a report and handling it
    qint64 emitted = 0;
    qint64 handled = 0;
    bool in_order = true; // each handled report is the one emitted at its place
    bool success = false;
};

// Runs one batch to its end inside a local event loop. A direct connection stamps each report on
// the emitting thread, the delivered report looks up the stamp at the same index, and the
// difference is its lag. Returns only once the worker thread has ended, so the locals that the
// lambdas hold by reference outlive their use.
WorkerRun time_worker(const QString &page_url, const QString &folder, qint64 size, DownloadDialog &dialog)
{
    // Allows for one report per 8192-byte piece, rounded up, plus two. A 1 MiB body gives (1048576
    // + 8191) / 8192 = 128, so 130 expected and, with the 16 spare slots, arrays of 146.
    const qint64 expected_reports = (size + 8191) / 8192 + 2;
    // Emission times, written on the worker thread before each report is queued.
    auto emitted_at = std::make_unique<std::atomic<qint64>[]>(size_t(expected_reports + 16));
    // Atomics because the worker thread writes slots while the main thread reads others. The
    // arrays get their full size up front, so nothing moves while both threads use them.
    auto emitted_bytes = std::make_unique<std::atomic<qint64>[]>(size_t(expected_reports + 16));
    std::atomic<qint64> emitted{0};
    QElapsedTimer clock;

    WorkerRun run;
    const QString file_host = QStringLiteral("127.0.0.1");
    DownloadThread worker(plan_parts({page_url}, {}, QStringLiteral("Bench"), folder, file_host), file_host);
    QObject receiver;
    QEventLoop loop;
    // Connected first, so that it runs before the queued report is posted.
    QObject::connect(
        &worker, &DownloadThread::progress, &receiver,
        [&](const QString &, int, qint64 downloaded, qint64) {
            const qint64 index = emitted.fetch_add(1);
            if (index < expected_reports + 16) {
                emitted_at[size_t(index)] = clock.nsecsElapsed();
                emitted_bytes[size_t(index)] = downloaded;
            }
        },
        Qt::DirectConnection);
    // As the dialog takes them: every report, in order, in batches.
    worker.deliver_reports_to(
        &receiver, [&](const QString &message, int progress, qint64 downloaded, qint64 total) {
            // Counts up in step with emitted, so the slot at index holds this same report's stamp
            // as long as none was lost or reordered. A byte count that differs from its slot's
            // clears in_order for the rest of the run.
            const qint64 index = run.handled++;
            if (index < expected_reports + 16) {
                run.max_lag =
                    std::max(run.max_lag, double(clock.nsecsElapsed() - emitted_at[size_t(index)]) / 1e9);
                run.in_order = run.in_order && emitted_bytes[size_t(index)] == downloaded;
            }
            // Called after the lag is taken, so a report's lag leaves out its own dialog update
            // but includes the updates of reports handled ahead of it while it waited.
            dialog.update_progress(message, progress, downloaded, total);
        });
    // With receiver as the context the handler runs on the main thread, so the time covers the
    // wait for that thread as well as the download.
    QObject::connect(&worker, &DownloadThread::finished, &receiver,
                     [&](bool success, const QString &message) {
                         run.seconds = double(clock.nsecsElapsed()) / 1e9;
                         run.success = success && message == u"Successfully downloaded 1 files!";
                         if (!run.success)
                             std::fprintf(stderr, "worker: %s\n", qPrintable(message));
                     });
    // QThread's own signal, not the DownloadThread one of the same name that carries a result. It
    // is emitted once run() has returned, so the loop does not quit while the thread still has
    // work to do.
    QObject::connect(&worker, &QThread::finished, &loop, &QEventLoop::quit);
    clock.start();
    worker.start();
    loop.exec();
    // QThread::finished comes shortly before the thread has really ended, and a QThread must not
    // be destroyed while it runs. After the wait nothing can raise emitted any more.
    worker.wait();
    run.emitted = emitted;
    // A reported success is checked against the disk: a file of another size turns it into a
    // failure.
    if (run.success && QFileInfo(QDir(folder).filePath(QStringLiteral("Bench_page"))).size() != size) {
        std::fprintf(stderr, "worker: the file has the wrong size\n");
        run.success = false;
    }
    return run;
}

// Seconds for one download_file() with an empty callback per chunk; 0 when it failed.
double time_engine(const QString &url, const QString &path, qint64 size)
{
    QElapsedTimer clock;
    clock.start();
    try {
        download_file(url, path, QStringLiteral("127.0.0.1"), [](int, qint64, qint64) {});
    } catch (const Error &error) {
        std::fprintf(stderr, "download_file: %s\n", qPrintable(error.message()));
        return 0;
    }
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    // A file of the wrong size gives 0 as well, which Round::ok() takes as a failure.
    return QFileInfo(path).size() == size ? seconds : 0;
}

// One round's figures: each contender's seconds, and the CPU of the three
// that run in or below this process.
struct Round {
    WorkerRun run;
    double run_cpu = 0;
    double engine = 0;
    double engine_cpu = 0;
    double curl = 0;
    double curl_cpu = 0;
    double curl_peak = 0;
    double durable_curl = 0;
    double dd = 0;

    bool ok() const
    {
        return run.success && run.handled == run.emitted && run.in_order && engine > 0 && curl > 0 &&
               durable_curl > 0 && dd > 0;
    }
};

// Paths in the one temporary directory. worker has to match the name DownloadThread gives its
// file, the one time_worker() checks, or run_round() would leave that file behind.
struct Files {
    QString worker;
    QString engine;
    QString curl;
    QString settle;
    QString dd;
};

// Every contender once, each after an untimed write of the same size, its
// file deleted after it.
Round run_round(const bench::Setup &setup, const Files &files, DownloadDialog &dialog)
{
    const qint64 size = setup.size;
    const bench::LoopbackBody &server = setup.server;
    Round r;
    bench::write_and_delete(files.settle, size);
    double cpu = bench::cpu_seconds();
    r.run = time_worker(server.url("/page"), setup.dir.path(), size, dialog);
    // CPU of the whole process, so the in-process server's work is in it beside the worker's and
    // the main thread's. engine_cpu includes the server too, which keeps the two comparable.
    r.run_cpu = bench::cpu_seconds() - cpu;
    QFile::remove(files.worker);

    bench::write_and_delete(files.settle, size);
    cpu = bench::cpu_seconds();
    r.engine = time_engine(server.url("/body"), files.engine, size);
    r.engine_cpu = bench::cpu_seconds() - cpu;
    QFile::remove(files.engine);

    bench::write_and_delete(files.settle, size);
    // curl is a child process. RUSAGE_CHILDREN counts children that have ended and been waited
    // for, and taking the difference leaves out those of earlier runs. The server's share is not
    // in it, unlike in the two figures above.
    cpu = bench::cpu_seconds(RUSAGE_CHILDREN);
    r.curl = bench::time_curl(server.url("/body"), files.curl, size, &r.curl_peak);
    r.curl_cpu = bench::cpu_seconds(RUSAGE_CHILDREN) - cpu;
    QFile::remove(files.curl);

    bench::write_and_delete(files.settle, size);
    r.durable_curl = bench::time_durable_curl(server.url("/body"), files.curl, size);
    QFile::remove(files.curl);

    bench::write_and_delete(files.settle, size);
    r.dd = bench::time_dd(files.dd, size);
    QFile::remove(files.dd);
    return r;
}

// The timed rounds' figures, one list per contender.
struct Rounds {
    std::vector<double> worker_times, engine_times, curl_times, durable_curl_times, dd_times;
    std::vector<double> worker_cpu, engine_cpu, curl_cpu;
    double max_lag = 0;
    // Filled in by main() rather than by add(), so it covers the warm-up run too.
    double curl_peak = 0;

    // Appends once to every list, so they stay equally long and an index means the same round in
    // each. print_comparisons() divides by index and relies on this.
    void add(const Round &r)
    {
        worker_times.push_back(r.run.seconds);
        engine_times.push_back(r.engine);
        curl_times.push_back(r.curl);
        durable_curl_times.push_back(r.durable_curl);
        dd_times.push_back(r.dd);
        worker_cpu.push_back(r.run_cpu);
        engine_cpu.push_back(r.engine_cpu);
        curl_cpu.push_back(r.curl_cpu);
        max_lag = std::max(max_lag, r.run.max_lag);
    }
};

void print_round(int round, const Round &r)
{
    if (round < 0) {
        std::printf("  warm-up   dialog %7.3f s, download_file %7.3f s, curl %7.3f s\n", r.run.seconds,
                    r.engine, r.curl);
        return;
    }
    std::printf("  round %d  dialog %7.3f s (cpu %.2f s, %lld reports, at most %.3f s behind)"
                "  download_file %7.3f s (cpu %.2f s)  curl %7.3f s (cpu %.2f s)  curl && sync %7.3f s"
                "  dd %7.3f s\n",
                round + 1, r.run.seconds, r.run_cpu, r.run.handled, r.run.max_lag, r.engine, r.engine_cpu,
                r.curl, r.curl_cpu, r.durable_curl, r.dd);
}

void print_medians(const Rounds &all, qint64 size)
{
    const double worker = bench::median(all.worker_times);
    const double engine = bench::median(all.engine_times);
    const double curl = bench::median(all.curl_times);
    const auto rate = [size](double seconds) { return double(size) / mib / seconds; };
    std::printf("median worker into the dialog  %7.3f s  %8.1f MiB/s  cpu %.2f s (server in-process)\n",
                worker, rate(worker), bench::median(all.worker_cpu));
    std::printf("median download_file alone     %7.3f s  %8.1f MiB/s  cpu %.2f s (server in-process)\n",
                engine, rate(engine), bench::median(all.engine_cpu));
    std::printf("median curl tool               %7.3f s  %8.1f MiB/s  cpu %.2f s (its own process)\n", curl,
                rate(curl), bench::median(all.curl_cpu));
    std::printf("median curl tool && sync       %7.3f s  %8.1f MiB/s\n",
                bench::median(all.durable_curl_times), rate(bench::median(all.durable_curl_times)));
    const double dd = bench::median(all.dd_times);
    std::printf("median dd oflag=direct         %7.3f s  %8.1f MiB/s  (the disk's own sequential write)\n",
                dd, rate(dd));
    // The sizes are equal, so the throughput quotient is the times' quotient turned over: curl at
    // 1.0 s against the worker at 1.25 s gives 0.80. Higher is better for the dialog.
    std::printf(
        "dialog / curl throughput  %.2f   (targets: at least 0.90, stretch 1.20; curl does not sync)\n",
        curl / worker);
    // The slower one has the larger time. With curl at 1.0 s, dd at 1.5 s and the worker at 1.5 s
    // the result is 1.00, so a disk slower than curl is not held against the worker.
    std::printf("dialog / slower of curl and dd  %.2f   (durable files: target at least 0.80)\n",
                std::max(curl, dd) / worker);
}

// These quotients are the dialog's time over the other's, so above 1 means the dialog was slower,
// the reverse of the throughput quotients in print_medians().
void print_comparisons(const Rounds &all)
{
    // Per round, as time taken, so that the spread shows too.
    const auto per_round = [&](const std::vector<double> &other) {
        std::vector<double> quotients;
        for (size_t i = 0; i < all.worker_times.size(); ++i)
            quotients.push_back(all.worker_times[i] / other[i]);
        return bench::spread(quotients);
    };
    std::printf("dialog time / curl per round          %s\n", per_round(all.curl_times).constData());
    std::printf("dialog time / curl && sync per round  %s\n", per_round(all.durable_curl_times).constData());
    std::printf("dialog time / dd per round            %s\n", per_round(all.dd_times).constData());
    std::printf("dialog time / download_file per round %s\n", per_round(all.engine_times).constData());
    const double worker = bench::median(all.worker_times);
    std::printf("dialog / download_file wall %.2f   (target at most 1.10)\n",
                worker / bench::median(all.engine_times));
    std::printf("dialog / download_file cpu  %.2f   (target at most 1.25)\n",
                bench::median(all.worker_cpu) / bench::median(all.engine_cpu));
    std::printf("dialog at most %.3f s behind the worker   (targets: at most 1 s, stretch 0.1 s)\n",
                all.max_lag);
    // A literal is enough: main() stops at the first round with a lost or misplaced report, so
    // this line is reached only when all were handled in order.
    std::printf("every report handled in order: %s\n", "yes");
    std::printf(
        "peak memory: this process %.1f MiB, server included   (target under 100 MB); curl %.1f MiB\n",
        bench::peak_memory_mib(), all.curl_peak);
}

} // namespace

int main(int argc, char *argv[])
{
    // Fills in the platform only when none is chosen, so a run on a real display stays possible.
    // It has to come before QApplication, which loads the platform plugin when constructed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    net::global_init();
    select_event_loop(); // as the application does
    QApplication app(argc, argv);
    bench::Setup setup(app.arguments());
    if (!setup.ready)
        return 1;
    const QTemporaryDir &dir = setup.dir;
    const Files files{dir.filePath(QStringLiteral("Bench_page")), dir.filePath(QStringLiteral("engine.bin")),
                      dir.filePath(QStringLiteral("curl.bin")), dir.filePath(QStringLiteral("settle.bin")),
                      dir.filePath(QStringLiteral("dd.bin"))};
    DownloadDialog dialog(QStringLiteral("Bench"), {setup.server.url("/page")}, QStringLiteral("127.0.0.1"));
    // Hidden widgets get no paint events, so both are shown to have the cost of repainting the bar
    // counted in the worker's time.
    dialog.progress_bar->show();
    dialog.show();

    // Each report reaches the main thread through its event dispatcher,
    // whose kind (glib's or Qt's own, QT_NO_GLIB=1) weighs on the figures.
    std::printf("body %lld MiB from %s into %s, %d rounds, alternating, after one untimed run each;\n"
                "an untimed %lld MiB file written and deleted before every timed run\n"
                "main thread event dispatcher: %s\n",
                setup.size / mib, qPrintable(setup.server.url("/body")), qPrintable(dir.path()), setup.rounds,
                setup.size / mib, QAbstractEventDispatcher::instance()->metaObject()->className());
    Rounds all;
    for (int round = -1; round < setup.rounds; ++round) {
        const Round r = run_round(setup, files, dialog);
        all.curl_peak = std::max(all.curl_peak, r.curl_peak);
        // One failed round, the warm-up included, ends the bench before any median is printed, so
        // no figure rests on a partial download.
        if (!r.ok()) {
            std::fprintf(stderr, "failed: %lld reports emitted, %lld handled, %s\n", r.run.emitted,
                         r.run.handled, r.run.in_order ? "in order" : "out of order");
            return 1;
        }
        print_round(round, r);
        if (round >= 0)
            all.add(r);
    }
    print_medians(all, setup.size);
    print_comparisons(all);
    return 0;
}
