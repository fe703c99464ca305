// Times catalogue loading and typing in the search field on generated
// catalogues of 10,000, 100,000 and 1,000,000 entries, and the reader's
// answer to 100 MB files. Each catalogue size is measured in a process of
// its own, started from this one, so that its peak resident memory is its
// own too. The start of the application on the largest catalogue is also
// timed in fresh processes, from their start to the window shown, with and
// without the file in the page cache. Prints medians (and maxima) in
// milliseconds beside the targets. "bench_catalogue cold" times the start
// only.

#include "catalogue/catalogue_file.h"
#include "catalogue_bench_clock.h"
#include "catalogue_cold_start.h"
#include "catalogue_generator.h"
#include "catalogue_typing.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace catalogue_bench;

namespace {

const char *kind_name(CatalogueOutcome::Kind kind)
{
    switch (kind) {
    case CatalogueOutcome::Kind::loaded:
        return "loaded";
    case CatalogueOutcome::Kind::missing:
        return "missing";
    case CatalogueOutcome::Kind::syntax_error:
        return "JSON Error";
    case CatalogueOutcome::Kind::load_error:
        return "Load Error";
    }
    return "";
}

// Each size in a child process of its own ("--entries N") on the file at
// `path`: 0 when all went well, 1 when one failed, -1 when a file could not
// be written.
int measure_sizes(const QTemporaryDir &dir, const QString &path)
{
    int result = 0;
    for (const int entry_count : {10'000, 100'000, 1'000'000}) {
        if (!write_file(path, generated_catalogue(entry_count)))
            return -1;
        std::fflush(stdout);
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.setWorkingDirectory(dir.path());
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--entries"), QString::number(entry_count)});
        if (!child.waitForFinished(-1) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
            result = 1;
    }
    return result;
}

// The reader's answer to files far beyond any catalogue: it must give up
// or skip quickly, never hold them whole.
bool time_large_files(const QString &path)
{
    std::printf("100 MB files, time to the outcome:\n");
    const qsizetype hundred_mb = 100 * 1024 * 1024;
    const struct {
        const char *what;
        QByteArray bytes;
    } large[] = {
        {"100 MB of '['", QByteArray(hundred_mb, '[')},
        {"100 MB string in an ignored member",
         "[{\"name\": \"a\", \"notes\": \"" + QByteArray(hundred_mb, 'x') + "\"}]"},
        {"100 MB of white space then 'x'", QByteArray(hundred_mb, ' ') + 'x'},
    };
    for (const auto &file : large) {
        if (!write_file(path, file.bytes))
            return false;
        QElapsedTimer timer;
        timer.start();
        const CatalogueOutcome outcome = read_catalogue(path);
        std::printf("    %-36s %7.1f ms  %s\n", file.what, double(timer.nsecsElapsed()) / 1e6,
                    kind_name(outcome.kind));
    }
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc == 2 && std::strcmp(argv[1], "--cold-steps") == 0)
        cold_steps(argc, argv);
    if (argc == 3 && std::strcmp(argv[1], "--cold-start") == 0)
        cold_start(argc, argv, std::atof(argv[2]));
    if (argc == 3 && std::strcmp(argv[1], "--entries") == 0) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        qunsetenv("APPDIR");
        QApplication app(argc, argv);
        const int result = measure(std::atoi(argv[2]));
        std::fflush(stdout);
        return result;
    }

    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    const QString path = dir.filePath(QStringLiteral("game_list.json"));
    if (argc == 2 && std::strcmp(argv[1], "cold") == 0)
        return write_file(path, generated_catalogue(1'000'000)) && measure_cold_starts(dir.path()) ? 0 : 1;
    int result = measure_sizes(dir, path);
    if (result < 0)
        return 1;
    if (!measure_cold_starts(dir.path()))
        result = 1;
    if (!time_large_files(path))
        return 1;
    return result;
}
