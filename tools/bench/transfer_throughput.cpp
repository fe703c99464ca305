// Throughput and CPU of download_file() against the curl tool, both writing
// the same generated loopback body into a file over HTTP and over TLS,
// against curl followed by `sync` of its file (durable, as download_file()
// is), and against dd writing as much past the page cache (the disk's own
// sequential speed). download_file() runs in a child process of its own,
// as the tools do, so that every contender's CPU is its own: the server's
// stays in this process. Each round runs the contenders in a shuffled
// order, each after an untimed write; files are deleted outside the timed
// span. Medians and per-round ratios with their range are printed.
// Arguments: [rounds] [size in MiB].

#include "download/transfer.h"
#include "loopback_body.h"
#include "net/http_client.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStorageInfo>
#include <QTemporaryDir>

#include <random>

using bench::mib;

namespace {

// The child's side: one download_file() of url into path with a progress
// callback per chunk; fails unless every chunk was reported, in order.
// Prints on its standard output the seconds from the last byte to the file
// on disk under its final name: what a durable writer adds.
int fetch(const QString &url, const QString &path, qint64 size)
{
    net::global_init();
    qint64 reports = 0;
    qint64 last = 0;
    bool in_order = true;
    QElapsedTimer clock;
    clock.start();
    qint64 last_byte = 0;
    try {
        download_file(url, path, QStringLiteral("127.0.0.1"), [&](int, qint64 downloaded, qint64) {
            // Read once, not per chunk: the clock stays off the timed path.
            if (downloaded == size)
                last_byte = clock.nsecsElapsed();
            ++reports;
            in_order = in_order && downloaded == std::min(last + 8192, size);
            last = downloaded;
        });
    } catch (const Error &error) {
        std::fprintf(stderr, "download_file: %s\n", qPrintable(error.message()));
        return 1;
    }
    if (last != size || reports != (size + 8191) / 8192 || !in_order || QFileInfo(path).size() != size) {
        std::fprintf(stderr, "download_file: %lld reports%s, last at %lld of %lld bytes\n", reports,
                     in_order ? "" : " out of order", last, size);
        return 1;
    }
    std::printf("%.6f\n", double(clock.nsecsElapsed() - last_byte) / 1e9);
    return 0;
}

// Seconds for one download_file() in a child process, and how many of
// them came after the last byte; 0 when it failed.
double time_engine(const QString &url, const QString &path, qint64 size, double &after_last_byte)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QElapsedTimer clock;
    clock.start();
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--fetch"), url, path, QString::number(size)});
    if (!child.waitForFinished(600'000) || child.exitStatus() != QProcess::NormalExit ||
        child.exitCode() != 0)
        return 0;
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    after_last_byte = child.readAllStandardOutput().trimmed().toDouble();
    return seconds;
}

enum Contender { Engine, Curl, DurableCurl, Disk, Contenders };
const char *const names[Contenders] = {"download_file", "curl -o", "curl -o && sync", "dd oflag=direct"};

struct Figures {
    std::vector<double> seconds[Contenders];
    std::vector<double> cpu[Contenders];
    std::vector<double> after_last_byte; // download_file's
};

// The rounds over one server; false when a run failed.
bool measure(const bench::Setup &setup, const bench::LoopbackBody &server, const char *label,
             Figures &figures)
{
    const qint64 size = setup.size;
    const QString url = server.url("/body");
    const QString path = setup.dir.filePath(QStringLiteral("body.bin"));
    const QString spill = setup.dir.filePath(QStringLiteral("spill.bin"));
    double after_last_byte = 0;
    const auto run = [&](int contender) {
        switch (contender) {
        case Engine:
            return time_engine(url, path, size, after_last_byte);
        case Curl:
            return bench::time_curl(url, path, size);
        case DurableCurl:
            return bench::time_durable_curl(url, path, size);
        default:
            return bench::time_dd(path, size);
        }
    };
    std::printf("%s: %s\n", label, qPrintable(url));
    std::mt19937 shuffle(20261216);
    int order[Contenders] = {Engine, Curl, DurableCurl, Disk};
    // Round 0 is the untimed warm-up: the machine hands out the page cache
    // for the first body noticeably slower than for later ones.
    for (int round = 0; round <= setup.rounds; ++round) {
        std::shuffle(std::begin(order), std::end(order), shuffle);
        for (const int contender : order) {
            if (!bench::write_and_delete(spill, size)) {
                std::fprintf(stderr, "could not write %s\n", qPrintable(spill));
                return false;
            }
            const double cpu_before = bench::cpu_seconds(RUSAGE_CHILDREN);
            const double seconds = run(contender);
            const double cpu = bench::cpu_seconds(RUSAGE_CHILDREN) - cpu_before;
            QFile::remove(path);
            if (seconds <= 0)
                return false;
            std::printf("  %-8s %-16s %7.3f s  %7.1f MiB/s  CPU %6.3f s",
                        round == 0 ? "warm-up" : qPrintable(u"round " + QString::number(round)),
                        names[contender], seconds, double(size) / mib / seconds, cpu);
            if (contender == Engine)
                std::printf("  (%.3f s of it after the last byte)", after_last_byte);
            std::printf("\n");
            if (round == 0)
                continue;
            figures.seconds[contender].push_back(seconds);
            figures.cpu[contender].push_back(cpu);
            if (contender == Engine)
                figures.after_last_byte.push_back(after_last_byte);
        }
    }
    return true;
}

// Per-round quotients of one contender's figures by another's.
std::vector<double> ratios(const std::vector<double> &of, const std::vector<double> &to)
{
    std::vector<double> result;
    for (size_t i = 0; i < of.size() && i < to.size(); ++i)
        result.push_back(to[i] > 0 ? of[i] / to[i] : 0);
    return result;
}

void summarise(const char *label, const Figures &figures, qint64 size)
{
    std::printf("%s, medians (CPU: the client's own, the server's excluded)\n", label);
    for (int contender = 0; contender < Contenders; ++contender) {
        const double seconds = bench::median(figures.seconds[contender]);
        std::printf("  %-16s %7.3f s  %7.1f MiB/s  CPU %6.3f s\n", names[contender], seconds,
                    double(size) / mib / seconds, bench::median(figures.cpu[contender]));
    }
    std::printf("%s, download_file per round: median (min\u2013max)\n", label);
    for (const Contender other : {Curl, DurableCurl, Disk})
        std::printf("  time / %-16s %s\n", names[other],
                    bench::spread(ratios(figures.seconds[Engine], figures.seconds[other])).constData());
    for (const Contender other : {Curl, DurableCurl})
        std::printf("  CPU  / %-16s %s\n", names[other],
                    bench::spread(ratios(figures.cpu[Engine], figures.cpu[other])).constData());
    std::printf("  seconds after the last byte (on disk, renamed) %s\n",
                bench::spread(figures.after_last_byte).constData());
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc == 5 && qstrcmp(argv[1], "--fetch") == 0)
        return fetch(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]),
                     QByteArray(argv[4]).toLongLong());
    QCoreApplication app(argc, argv);
    bench::Setup setup(app.arguments());
    if (!setup.ready)
        return 1;
    bench::TestAuthority authority;
    if (!authority.is_valid())
        return 1;
    // Read by download_file() and by curl alike, both verifying the server.
    qputenv("CURL_CA_BUNDLE", QFile::encodeName(authority.authority()));
    const bench::LoopbackBody tls_server(setup.size, authority.certificate(), authority.key());
    if (!tls_server.is_running()) {
        std::fprintf(stderr, "cannot start the TLS server\n");
        return 1;
    }

    std::printf("body %lld MiB into %s, %d rounds in shuffled order after one untimed round; before every "
                "run %lld MiB are written to the same folder, deleted and synced, untimed\n",
                setup.size / mib, qPrintable(setup.dir.path()), setup.rounds, setup.size / mib);
    Figures plain, tls;
    if (!measure(setup, setup.server, "HTTP", plain) || !measure(setup, tls_server, "HTTPS", tls))
        return 1;
    summarise("HTTP", plain, setup.size);
    summarise("HTTPS", tls, setup.size);
    std::printf("targets: download_file time / curl -o at most 1.00 over HTTPS, with less CPU; over HTTP,\n"
                "where the network outruns the disk, time / dd oflag=direct at most 1.00 (a durable\n"
                "writer cannot beat the disk, curl -o leaves its file in memory)\n");
    std::printf("peak memory of a child: %.1f MiB\n", bench::peak_memory_mib(RUSAGE_CHILDREN));
    return 0;
}
