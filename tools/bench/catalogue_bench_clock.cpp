// Clocks, memory and load readings that the catalogue bench's rooms share,
// read from the process's own clocks and from /proc.

#include "catalogue_bench_clock.h"

#include <QElapsedTimer>
#include <QFile>

#include <algorithm>
#include <ctime>
#include <sys/resource.h>

namespace catalogue_bench {

namespace {

// Sums the CPU time of all threads, so it can exceed the wall time of the same work.
double process_cpu_ms()
{
    timespec time{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &time);
    return double(time.tv_sec) * 1e3 + double(time.tv_nsec) / 1e6;
}

} // namespace

// Sorts its own copy, which must not be empty. An even count takes the upper of the two middle
// values: 4, 1, 3, 2 gives median 3 and maximum 4.
Timing summary(std::vector<double> times)
{
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], times.back()};
}

double elapsed_ms(const std::function<void()> &work)
{
    QElapsedTimer timer;
    timer.start();
    work();
    return double(timer.nsecsElapsed()) / 1e6;
}

// Needs at least one run, as summary does. `before` is called ahead of the CPU reading, so neither
// figure includes it.
Timing timed(int runs, const std::function<void()> &work, const std::function<void()> &before)
{
    std::vector<double> times;
    std::vector<double> cpu_times;
    for (int i = 0; i < runs; ++i) {
        before();
        const double cpu_before = process_cpu_ms();
        times.push_back(elapsed_ms(work));
        cpu_times.push_back(process_cpu_ms() - cpu_before);
    }
    Timing timing = summary(times);
    // Taken on its own, so it may belong to another run than the median wall time.
    timing.cpu = summary(cpu_times).median;
    return timing;
}

// Returns -1 when the file cannot be opened or has no such field.
double status_mib(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // The colon keeps a name from matching a longer one that begins with it.
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray &line : status.readAll().split('\n')) {
        // The kernel gives these values in kB: "VmHWM:   20480 kB" returns 20.
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').first().toDouble() / 1024;
    }
    return -1;
}

QByteArray load_average()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly) ? file.readAll().split(' ').first() : QByteArray("unknown");
}

// This clock is shared by all processes on the machine, so cold_start can subtract its parent's
// reading from its own.
double monotonic_ms()
{
    timespec time{};
    clock_gettime(CLOCK_MONOTONIC, &time);
    return double(time.tv_sec) * 1e3 + double(time.tv_nsec) / 1e6;
}

Usage usage()
{
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    const auto ms = [](const timeval &time) {
        return double(time.tv_sec) * 1e3 + double(time.tv_usec) / 1e3;
    };
    // Linux reports ru_maxrss in KiB, hence the division to get MiB.
    return {ms(self.ru_utime) + ms(self.ru_stime), double(self.ru_maxrss) / 1024, self.ru_minflt,
            self.ru_majflt};
}

bool write_file(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace catalogue_bench
