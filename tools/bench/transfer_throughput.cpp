// Throughput of download_file() against the curl tool, both writing the same
// generated loopback body into a file, and against dd writing as much past
// the page cache (the disk's own sequential speed): runs alternating,
// medians printed, the file deleted after each run. download_file() puts
// the file on disk before it names it; curl does not. Arguments: [rounds]
// [size in MiB].

#include "download/transfer.h"
#include "loopback_body.h"
#include "net/http_client.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStorageInfo>
#include <QTemporaryDir>

using bench::mib;

namespace {

// Seconds for one download_file() with a progress callback per chunk; 0 when it failed.
double time_transfer(const QString &url, const QString &path, qint64 size)
{
    qint64 reports = 0;
    qint64 last = 0;
    QElapsedTimer clock;
    clock.start();
    try {
        download_file(url, path, QStringLiteral("127.0.0.1"), [&](int, qint64 downloaded, qint64) {
            ++reports;
            last = downloaded;
        });
    } catch (const Error &error) {
        std::fprintf(stderr, "transfer: %s\n", qPrintable(error.message()));
        return 0;
    }
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    if (last != size || reports != (size + 8191) / 8192 || QFileInfo(path).size() != size) {
        std::fprintf(stderr, "transfer: %lld reports, last at %lld of %lld bytes\n", reports, last, size);
        return 0;
    }
    return seconds;
}

} // namespace

int main(int argc, char *argv[])
{
    net::global_init();
    QCoreApplication app(argc, argv);
    bench::Setup setup(app.arguments());
    if (!setup.ready)
        return 1;
    const int rounds = setup.rounds;
    const qint64 size = setup.size;
    const QTemporaryDir &dir = setup.dir;
    const bench::LoopbackBody &server = setup.server;
    const QString url = server.url("/body");
    const QString path = dir.filePath(QStringLiteral("body.bin"));
    const QString spill = dir.filePath(QStringLiteral("spill.bin"));

    enum Contender { Transfer, Curl, Disk, Contenders };
    const char *const names[Contenders] = {"download_file", "curl tool", "dd direct"};
    const auto run = [&](Contender contender) {
        switch (contender) {
        case Transfer:
            return time_transfer(url, path, size);
        case Curl:
            return bench::time_curl(url, path, size);
        default:
            return bench::time_dd(path, size);
        }
    };

    std::printf("body %lld MiB from %s into %s, %d rounds, alternating; before every run %lld MiB are "
                "written to the same folder and deleted, untimed\n",
                size / mib, qPrintable(url), qPrintable(dir.path()), rounds, size / mib);
    std::vector<double> times[Contenders];
    // CPU of the whole run: the in-process server plus the client or the tool.
    std::vector<double> cpu[Contenders];
    // One untimed run each first: the machine hands out the page cache for
    // the first 2 GiB noticeably slower than for later runs.
    for (int contender = 0; contender < Contenders; ++contender) {
        if (!bench::write_and_delete(spill, size))
            return 1;
        const double seconds = run(Contender(contender));
        QFile::remove(path);
        if (seconds <= 0)
            return 1;
        std::printf("  warm-up   %-14s %7.3f s\n", names[contender], seconds);
    }
    for (int round = 0; round < rounds; ++round) {
        // Strictly alternating: each run follows one of another kind.
        for (int contender = 0; contender < Contenders; ++contender) {
            if (!bench::write_and_delete(spill, size)) {
                std::fprintf(stderr, "could not write %s\n", qPrintable(spill));
                return 1;
            }
            const double cpu_before = bench::cpu_seconds() + bench::cpu_seconds(RUSAGE_CHILDREN);
            const double seconds = run(Contender(contender));
            const double used = bench::cpu_seconds() + bench::cpu_seconds(RUSAGE_CHILDREN) - cpu_before;
            QFile::remove(path);
            if (seconds <= 0)
                return 1;
            times[contender].push_back(seconds);
            cpu[contender].push_back(used);
            std::printf("  round %d  %-14s %7.3f s  %8.1f MiB/s  CPU %6.3f s\n", round + 1, names[contender],
                        seconds, double(size) / mib / seconds, used);
        }
    }

    double medians[Contenders];
    for (int contender = 0; contender < Contenders; ++contender) {
        medians[contender] = bench::median(times[contender]);
        std::printf("median %-14s %7.3f s  %8.1f MiB/s  CPU %.3f s\n", names[contender], medians[contender],
                    double(size) / mib / medians[contender], bench::median(cpu[contender]));
    }
    // download_file puts the file on disk before naming it; curl leaves it
    // in the page cache, dd writes past it.
    const double slower = std::max(medians[Curl], medians[Disk]);
    std::printf("download_file / curl throughput  %.2f\n", medians[Curl] / medians[Transfer]);
    std::printf("download_file / dd throughput    %.2f\n", medians[Disk] / medians[Transfer]);
    std::printf("download_file / the slower of curl and dd  %.2f (target at least 0.80)\n",
                slower / medians[Transfer]);
    std::printf("peak memory: this process %.1f MiB (server included), children %.1f MiB\n",
                bench::peak_memory_mib(), bench::peak_memory_mib(RUSAGE_CHILDREN));
    return 0;
}
