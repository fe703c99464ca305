#pragma once

// What this process knows of one partial file across its transfers: bytes a
// write-back found unwritten after its transfer ended, and who still holds
// or settles the file. Shared by every PartFile and WriteBack of that file.

#include <QtGlobal>

#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <sys/stat.h>

// A failure's `good` when nothing failed.
inline constexpr qint64 no_failure = std::numeric_limits<qint64>::max();

// A transfer that ends leaves its write-back to finish on its own; a failure
// that write-back finds is passed to whoever holds the file, or applied by
// the write-back itself when no one does, so that the file never keeps bytes
// that did not reach the disk. Every member is guarded by mutex.
struct PartGuard {
    // Bytes from `good` on, begun at generation `since`, did not reach the
    // disk. Moot when a cut since then already removed them.
    void report(quint64 since, qint64 good, int failure);
    // The file was cut to `at` bytes: what follows is newer than any
    // write-back under way.
    void cut(qint64 at);
    // Cuts the file open as fd to the failure reported, if any; returns
    // that failure's errno, else 0.
    int apply(int fd);

    std::mutex mutex;
    std::condition_variable settled;
    int settling = 0; // write-backs of ended transfers still under way
    int holders = 0;  // PartFiles open on the file
    qint64 pending = no_failure;
    int error = 0;
    quint64 generation = 0;
    std::vector<std::pair<quint64, qint64>> cuts; // generation and size; until no write-back settles
};

// The guard of the file with status (by device and inode). With create, made
// when there is none; otherwise null then.
std::shared_ptr<PartGuard> guard_of(const struct stat &status, bool create);
