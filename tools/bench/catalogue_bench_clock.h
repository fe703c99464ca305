// Clocks, memory and load readings that the catalogue bench's rooms share:
// timed runs summed up as median and maximum, the process's CPU time, its
// resident memory and the machine's load.

#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <vector>

namespace catalogue_bench {

struct Timing {
    double median = 0;
    double max = 0;
    double cpu = 0; // median CPU time of the whole process, every thread's
};

Timing summary(std::vector<double> times);
double elapsed_ms(const std::function<void()> &work);
// `before` runs ahead of each run, untimed.
Timing timed(
    int runs, const std::function<void()> &work, const std::function<void()> &before = [] {});

// A line of /proc/self/status ("VmHWM", "VmRSS") in MiB.
double status_mib(const char *field);
// Of the last minute, from /proc/loadavg: other work on the machine shows
// in every figure.
QByteArray load_average();
double monotonic_ms();

// What a fresh process has cost so far.
struct Usage {
    double cpu_ms; // every thread's, user and system
    double peak_mib;
    long minor_faults;
    long major_faults;
};
Usage usage();

bool write_file(const QString &path, const QByteArray &bytes);

} // namespace catalogue_bench
