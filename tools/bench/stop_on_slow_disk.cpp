// Seconds from an abort to the return of download_file() on a slow disk
// (an SD card, a USB stick): a stand-in for the partial file's system calls
// writes back 8 MiB per 4 s and takes 6 s for a flush, while the body
// arrives over loopback HTTP. Two moments: mid-transfer, with write-back
// holding the transfer back, and during the flush before the rename. A stop
// is waited for by the download dialog for 3 s at most.
// Arguments: [rounds].

#include "download/part_file_calls.h"
#include "download/transfer.h"
#include "loopback_body.h"
#include "net/http_client.h"

#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

#include <sys/stat.h>

using bench::mib;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double disk_mib_per_second = 2.0;
constexpr std::chrono::milliseconds slow_flush{6000};

// Set at the end, so that the write-back left behind ends quickly.
std::atomic<bool> disk_fast = false;
std::atomic<bool> flushing = false;

void take(std::chrono::milliseconds time)
{
    const Clock::time_point until = Clock::now() + time;
    while (!disk_fast && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

int slow_fdatasync(int fd)
{
    flushing = true;
    take(slow_flush);
    flushing = false;
    return ::fdatasync(fd);
}

// The disk writes what is handed to it in turn, at its own pace: a range
// handed over is queued at once, and a wait for it lasts until the disk has
// written it.
std::mutex disk_mutex;
Clock::time_point disk_free; // when the disk has written all it was given
std::map<std::pair<ino_t, qint64>, Clock::time_point> written_at; // by file and offset

Clock::time_point queue(int fd, qint64 offset, qint64 count)
{
    struct stat status {};
    ::fstat(fd, &status);
    const std::pair key{status.st_ino, offset};
    const std::lock_guard lock(disk_mutex);
    const auto found = written_at.find(key);
    if (found != written_at.end())
        return found->second;
    disk_free = std::max(disk_free, Clock::now()) +
                std::chrono::milliseconds(qint64(double(count) / mib / disk_mib_per_second * 1000));
    written_at[key] = disk_free;
    return disk_free;
}

int slow_sync_file_range(int fd, qint64 offset, qint64 count, unsigned int flags)
{
    const Clock::time_point done = queue(fd, offset, count);
    if (flags & SYNC_FILE_RANGE_WAIT_AFTER)
        take(std::chrono::duration_cast<std::chrono::milliseconds>(done - Clock::now()));
    return ::sync_file_range(fd, off_t(offset), off_t(count), flags);
}

// Seconds from the abort to the return; -1 when the transfer failed
// otherwise. completed: the transfer went on to the end all the same.
double stop_once(const QString &url, const QString &path, qint64 stop_at, bool in_flush, bool &completed)
{
    std::atomic<bool> abort = false;
    std::atomic<qint64> aborted_at = 0;
    const auto stop = [&] {
        aborted_at = Clock::now().time_since_epoch().count();
        abort = true;
    };
    std::thread stopper;
    if (in_flush)
        stopper = std::thread([&] {
            while (!flushing)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            stop();
        });
    QString error;
    try {
        download_file(
            url, path, QStringLiteral("127.0.0.1"),
            [&](int, qint64 downloaded, qint64) {
                if (!in_flush && downloaded >= stop_at && !abort)
                    stop();
            },
            false, {}, &abort);
    } catch (const Error &caught) {
        error = caught.message();
    }
    const qint64 returned = Clock::now().time_since_epoch().count();
    if (stopper.joinable())
        stopper.join();
    if (!error.isEmpty() && error != u"Download error: Transfer aborted") {
        std::fprintf(stderr, "download_file: %s\n", qPrintable(error));
        return -1;
    }
    completed = error.isEmpty();
    return std::chrono::duration<double>(Clock::duration(returned - aborted_at)).count();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    net::global_init();
    const int rounds = argc > 1 ? std::max(1, QByteArray(argv[1]).toInt()) : 3;
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/vexlo-bench-XXXXXX"));
    const bench::LoopbackBody mid_server(256 * mib);
    const bench::LoopbackBody end_server(16 * mib);
    if (!dir.isValid() || !mid_server.is_running() || !end_server.is_running()) {
        std::fprintf(stderr, "cannot make a folder or bind a loopback port\n");
        return 1;
    }
    const PartFileCalls saved = part_file_calls;
    part_file_calls.fdatasync = &slow_fdatasync;
    part_file_calls.sync_file_range = &slow_sync_file_range;

    std::printf("disk: write-back %.0f MiB/s, a flush %.0f s; %d rounds\n", disk_mib_per_second,
                double(slow_flush.count()) / 1000, rounds);
    struct Moment {
        const char *label;
        const bench::LoopbackBody &server;
        qint64 stop_at;
        bool in_flush;
    };
    // Past the 64 MiB that may wait for write-back: the transfer is held back by then.
    const Moment moments[] = {{"abort at 72 MiB of 256, write-back under way", mid_server, 72 * mib, false},
                              {"abort during the flush before the rename (16 MiB)", end_server, 0, true}};
    bool failed = false;
    for (const Moment &moment : moments) {
        std::vector<double> seconds;
        for (int round = 1; round <= rounds; ++round) {
            const QString path = dir.filePath(u"body" % QString::number(round) % u".bin");
            bool completed = false;
            const double taken =
                stop_once(moment.server.url("/body"), path, moment.stop_at, moment.in_flush, completed);
            if (taken < 0) {
                failed = true;
                break;
            }
            std::printf("  %-50s round %d: %6.3f s%s\n", moment.label, round, taken,
                        completed ? " (not stopped: completed)" : "");
            seconds.push_back(taken);
        }
        std::printf("%-52s abort to return: %s s\n", moment.label, bench::spread(seconds).constData());
    }
    std::printf("target: at most 0.20 s whatever the disk's speed (the dialog waits 3 s)\n");

    // The write-back left behind ends before the real calls come back.
    disk_fast = true;
    for (int waited = 0; partial_file_threads_running() > 0 && waited < 60'000; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    part_file_calls = saved;
    return failed ? 1 : 0;
}
