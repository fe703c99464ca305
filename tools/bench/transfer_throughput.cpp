// Throughput of download_file() against the curl tool, both writing the same
// generated loopback body into a file: runs alternating, medians printed,
// the file deleted after each run. Arguments: [rounds] [size in MiB].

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

    std::printf("body %lld MiB from %s into %s, %d rounds, alternating\n", size / mib, qPrintable(url),
                qPrintable(dir.path()), rounds);
    std::vector<double> transfer_times;
    std::vector<double> curl_times;
    // CPU of the whole run: the in-process server plus the client or curl.
    std::vector<double> transfer_cpu;
    std::vector<double> curl_cpu;
    bool failed = false;
    // One untimed run each first: the machine hands out the page cache for
    // the first 2 GiB noticeably slower than for later runs.
    for (const bool transfer_turn : {true, false}) {
        const double seconds =
            transfer_turn ? time_transfer(url, path, size) : bench::time_curl(url, path, size);
        QFile::remove(path);
        if (seconds <= 0)
            return 1;
        std::printf("  warm-up   %-14s %7.3f s\n", transfer_turn ? "download_file" : "curl tool", seconds);
    }
    for (int round = 0; round < rounds && !failed; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            // Strictly alternating: each run follows one of the other kind.
            const bool transfer_turn = turn == 0;
            const double cpu_before = bench::cpu_seconds() + bench::cpu_seconds(RUSAGE_CHILDREN);
            const double seconds =
                transfer_turn ? time_transfer(url, path, size) : bench::time_curl(url, path, size);
            const double cpu = bench::cpu_seconds() + bench::cpu_seconds(RUSAGE_CHILDREN) - cpu_before;
            QFile::remove(path);
            if (seconds <= 0) {
                failed = true;
                break;
            }
            (transfer_turn ? transfer_times : curl_times).push_back(seconds);
            (transfer_turn ? transfer_cpu : curl_cpu).push_back(cpu);
            std::printf("  round %d  %-14s %7.3f s  %8.1f MiB/s  CPU %6.3f s\n", round + 1,
                        transfer_turn ? "download_file" : "curl tool", seconds, double(size) / mib / seconds,
                        cpu);
        }
    }
    if (failed)
        return 1;

    const double transfer = bench::median(transfer_times);
    const double curl = bench::median(curl_times);
    std::printf("median download_file  %7.3f s  %8.1f MiB/s\n", transfer, double(size) / mib / transfer);
    std::printf("median curl tool      %7.3f s  %8.1f MiB/s\n", curl, double(size) / mib / curl);
    std::printf("download_file / curl throughput  %.2f\n", curl / transfer);
    std::printf("median CPU per run (server included): download_file %.3f s, curl tool %.3f s\n",
                bench::median(transfer_cpu), bench::median(curl_cpu));
    std::printf("peak memory: this process %.1f MiB (server included), curl %.1f MiB\n",
                bench::peak_memory_mib(), bench::peak_memory_mib(RUSAGE_CHILDREN));
    return 0;
}
