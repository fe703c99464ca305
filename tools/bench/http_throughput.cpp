// Throughput of net::get_streamed() against the curl tool on the same
// loopback address: a 1 GiB generated body to a null sink, runs alternating,
// medians printed. Arguments: [rounds] [size in MiB].

#include "net/http_client.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QStringList>

#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

// A 64-bit type, so that a size argument times this constant is computed in 64 bits; 2048 MiB no
// longer fits a 32-bit int.
constexpr qint64 mib = 1024 * 1024;

// Taken by value because sorting reorders it. An even count averages the two middle values: 1.0,
// 1.2, 1.4 and 2.0 give 1.3. The vector must not be empty, or the even branch would index before
// its start; main() calls this only after at least one full round.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Seconds for one transfer through the client; 0 when it failed.
double time_client(const QString &url, qint64 size)
{
    qint64 received = 0;
    unsigned char mix = 0;
    QElapsedTimer clock;
    clock.start();
    try {
        net::get_streamed(
            {.url = url, .encoding = net::Encoding::Identity},
            [](int status, const net::Headers &) { return status == 200; },
            [&](QByteArrayView chunk) {
                // The transfer is judged by this total as soon as get_streamed() returns.
                received += chunk.size();
                mix ^= static_cast<unsigned char>(chunk.front());
            });
    } catch (const Error &error) {
        std::fprintf(stderr, "client: %s\n", qPrintable(error.message()));
        return 0;
    }
    // Read before the size check and any printing, so that only the transfer itself is timed.
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    // A transfer can end without an Error and still be short; a partial body would otherwise count
    // as a fast run.
    if (received != size) {
        std::fprintf(stderr, "client: received %lld of %lld bytes (%u)\n", received, size, mix);
        return 0;
    }
    return seconds;
}

// Seconds for one run of `curl -s -o /dev/null`, process start included; 0 when it failed.
double time_curl(const QString &url)
{
    QProcess curl;
    QElapsedTimer clock;
    clock.start();
    curl.start(QStringLiteral("curl"),
               {QStringLiteral("-s"), QStringLiteral("-o"), QStringLiteral("/dev/null"), url});
    // Also false when curl could not be started or ran for more than ten minutes. The exit code
    // means something only after a normal exit, hence the order of the tests.
    if (!curl.waitForFinished(600'000) || curl.exitStatus() != QProcess::NormalExit || curl.exitCode() != 0) {
        std::fprintf(stderr, "curl failed: %s\n", qPrintable(curl.errorString()));
        return 0;
    }
    return double(clock.nsecsElapsed()) / 1e9;
}

struct Times {
    std::vector<double> client;
    std::vector<double> curl;
};

// The client and the curl tool taking turns, each round printed; false at
// the first failed run.
bool time_rounds(const QString &url, qint64 size, int rounds, Times &times)
{
    for (int round = 0; round < rounds; ++round) {
        // Alternate which one goes first, so that neither always runs warm.
        for (int turn = 0; turn < 2; ++turn) {
            // Round 0 runs the client, then curl; round 1 runs curl, then the client.
            const bool client_turn = (round + turn) % 2 == 0;
            const double seconds = client_turn ? time_client(url, size) : time_curl(url);
            // 0 is the failure mark of both timers; stopping here also keeps it out of the
            // division below.
            if (seconds <= 0)
                return false;
            (client_turn ? times.client : times.curl).push_back(seconds);
            std::printf("  round %d  %-12s %7.3f s  %8.1f MiB/s\n", round + 1,
                        client_turn ? "net client" : "curl tool", seconds, double(size) / mib / seconds);
        }
    }
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    net::global_init();
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    // Text that is not a number converts to 0 and is raised to 1, so it gives one round and not
    // the default seven.
    const int rounds = arguments.size() > 1 ? std::max(1, arguments.at(1).toInt()) : 7;
    const qint64 size = (arguments.size() > 2 ? std::max(1, arguments.at(2).toInt()) : 1024) * mib;

    QByteArray block(mib, Qt::Uninitialized);
    // Filled before the listener thread starts and only read afterwards, so the handler needs no
    // lock.
    for (qsizetype i = 0; i < block.size(); ++i)
        block[i] = char(i * 131 % 251);

    httplib::Server server;
    server.Get("/body", [&](const httplib::Request &, httplib::Response &response) {
        response.set_content_provider(size_t(size), "application/octet-stream",
                                      [&](size_t offset, size_t length, httplib::DataSink &sink) {
                                          // The body is this one block over and over. Offset 1 MiB
                                          // + 100 starts at byte 100 and may send at most 1 MiB -
                                          // 100 bytes, so a piece stops at the end of the block
                                          // and the next call goes on from its start.
                                          const size_t start = offset % size_t(block.size());
                                          const size_t piece = std::min(length, size_t(block.size()) - start);
                                          return sink.write(block.constData() + start, piece);
                                      });
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        std::fprintf(stderr, "cannot bind a loopback port\n");
        return 1;
    }
    std::thread listener([&] { server.listen_after_bind(); });
    // The first timed run must not begin before the server accepts connections.
    while (!server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const QString url = QStringLiteral("http://127.0.0.1:%1/body").arg(port);

    std::printf("body %lld MiB from %s, %d rounds, alternating\n", size / mib, qPrintable(url), rounds);
    Times times;
    // The result is kept until the server is stopped and the thread joined: returning earlier
    // would destroy a joinable std::thread, which terminates the program.
    const bool failed = !time_rounds(url, size, rounds, times);
    server.stop();
    listener.join();
    if (failed)
        return 1;

    const double client = median(times.client);
    const double curl = median(times.curl);
    std::printf("median net client  %7.3f s  %8.1f MiB/s\n", client, double(size) / mib / client);
    std::printf("median curl tool   %7.3f s  %8.1f MiB/s\n", curl, double(size) / mib / curl);
    // Throughput is the inverse of time, so the times are divided the other way round: client 2.0
    // s and curl 1.0 s print 0.50.
    std::printf("client / curl throughput  %.2f\n", curl / client);
    return 0;
}
