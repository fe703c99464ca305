// The application's start as a user makes it, timed in fresh processes
// started from this bench, so that nothing the parent loaded helps.

#include "catalogue_cold_start.h"

#include "app/game_search_app.h"
#include "app/startup.h"
#include "catalogue/catalogue_file.h"
#include "catalogue/display_name.h"
#include "catalogue/suggestion_index.h"
#include "catalogue_bench_clock.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <unistd.h>
#include <vector>

namespace catalogue_bench {

namespace {

// Drops the file's pages from the page cache, so that the next reader waits
// for the disk.
void drop_from_page_cache(const QString &path)
{
    const int descriptor = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return;
    ::fdatasync(descriptor);
    ::posix_fadvise(descriptor, 0, 0, POSIX_FADV_DONTNEED);
    ::close(descriptor);
}

// Starts the application `runs` times in fresh processes in `directory` and
// prints the medians of what they report.
bool time_cold_starts(const char *what, const QString &directory, int runs, bool drop_file)
{
    std::vector<std::vector<double>> figures(8);
    QByteArray status;
    QByteArray loads;
    for (int run = 0; run < runs; ++run) {
        const QString path = QDir(directory).filePath(QStringLiteral("game_list.json"));
        if (drop_file)
            drop_from_page_cache(path);
        loads += (run > 0 ? " " : "") + load_average();
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.setWorkingDirectory(directory);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--cold-start"), QString::number(monotonic_ms(), 'f', 3)});
        if (!child.waitForFinished(-1) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
            return false;
        const QList<QByteArray> fields = child.readAllStandardOutput().trimmed().split(' ');
        if (fields.size() < 9)
            return false;
        for (size_t i = 0; i < figures.size(); ++i)
            figures[i].push_back(fields[qsizetype(i)].toDouble());
        status = fields.mid(8).join(' ');
    }
    const auto median = [&](size_t i) { return summary(figures[i]).median; };
    std::printf("  %-34s %7.1f / %7.1f ms  (to main %.1f, Qt configured %.1f, window built %.1f), "
                "CPU %.0f ms; peak resident %.0f MiB; page faults %.0f minor, %.0f major; load %s  (%s)\n",
                what, median(3), summary(figures[3]).max, median(0), median(1), median(2), median(4),
                median(5), median(6), median(7), loads.constData(), status.constData());
    return true;
}

} // namespace

// Prints milliseconds from the start to main(), to the configured
// application, to the window built and to the window shown and painted;
// then CPU milliseconds, peak resident MiB, minor and major page faults,
// and the status line. `spawned` is when the parent started the process
// (CLOCK_MONOTONIC, ms).
void cold_start(int argc, char *argv[], double spawned)
{
    const double entered = monotonic_ms();
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qunsetenv("APPDIR");
    select_event_loop();
    QApplication app(argc, argv);
    configure_application();
    const double configured = monotonic_ms();
    std::optional<GameSearchApp> window;
    window.emplace(Settings::defaults());
    const double built = monotonic_ms();
    window->show();
    QCoreApplication::processEvents();
    const double shown = monotonic_ms();
    const Usage used = usage();
    std::printf("%.2f %.2f %.2f %.2f %.1f %.1f %ld %ld %s\n", entered - spawned, configured - spawned,
                built - spawned, shown - spawned, used.cpu_ms, used.peak_mib, used.minor_faults,
                used.major_faults, qPrintable(window->status_label->text()));
    std::fflush(stdout);
    // The window's teardown is no part of the start.
    std::_Exit(0);
}

// Each step with its wall time, CPU time of all threads and minor page faults.
void cold_steps(int argc, char *argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    configure_application();
    QByteArray line = "  the load steps in a fresh process (wall / CPU ms, faults):";
    double start = monotonic_ms();
    Usage before = usage();
    const auto step = [&](const char *what) {
        const double now = monotonic_ms();
        const Usage after = usage();
        line += QByteArray(" ") + what + ' ' + QByteArray::number(now - start, 'f', 1) + " / " +
                QByteArray::number(after.cpu_ms - before.cpu_ms, 'f', 0) + ", " +
                QByteArray::number(qlonglong(after.minor_faults - before.minor_faults)) + ';';
        start = now;
        before = after;
    };
    const CatalogueOutcome outcome = read_catalogue(QStringLiteral("game_list.json"));
    step("read+parse");
    const QStringList names = display_names(outcome.games);
    step("display names");
    const SuggestionIndex index(names);
    step("search index");
    std::printf("%s peak resident %.0f MiB; load %s\n", line.constData(), usage().peak_mib,
                load_average().constData());
    std::fflush(stdout);
    std::_Exit(0);
}

bool measure_cold_starts(const QString &directory)
{
    const int runs = 5;
    QTemporaryDir empty;
    if (!empty.isValid() || !write_file(empty.filePath(QStringLiteral("game_list.json")), "[]\n"))
        return false;
    std::printf("=== the application started in a fresh process, median / max of %d, to the window shown "
                "(target < 700 ms, < 300 MiB) ===\n",
                runs);
    std::fflush(stdout);
    if (!time_cold_starts("empty catalogue (Qt's fixed cost)", empty.path(), runs, false) ||
        !time_cold_starts("1,000,000 entries, file cached", directory, runs, false) ||
        !time_cold_starts("1,000,000 entries, file not cached", directory, runs, true))
        return false;
    std::fflush(stdout);
    QProcess steps;
    steps.setProcessChannelMode(QProcess::ForwardedOutputChannel);
    steps.setWorkingDirectory(directory);
    steps.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--cold-steps")});
    return steps.waitForFinished(-1) && steps.exitStatus() == QProcess::NormalExit && steps.exitCode() == 0;
}

} // namespace catalogue_bench
