#pragma once

// The write-back of a partial file: written ranges handed to the disk from a
// thread of its own while the transfer goes on, so that neither a stop nor
// the flush before the rename waits long for the disk.

#include "download/part_guard.h"

#include <QtGlobal>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

class FlushThread;

// How often a wait for the disk looks at the abort flag: well within the
// 0.2 s a stop may take.
inline constexpr std::chrono::milliseconds abort_poll{10};

inline bool aborted(const std::atomic<bool> *abort)
{
    return abort && abort->load();
}

// Hands the written ranges of a file to write-back on a thread of its own,
// started with the first whole range, and flushes the file every flush_step
// bytes on a second one. Both threads own this object and descriptors of
// their own: a transfer that ends without its file complete leaves them to
// finish on its own, so that stopping never waits for the disk.
class WriteBack final : public std::enable_shared_from_this<WriteBack> {
public:
    // fd: a descriptor of the file for this object alone; first: where
    // writing starts in the file; since: the guard's generation then.
    WriteBack(int fd, qint64 first, std::shared_ptr<PartGuard> guard, quint64 since,
              const std::atomic<bool> *abort);
    ~WriteBack();
    Q_DISABLE_COPY_MOVE(WriteBack)

    struct Failure {
        int error = 0;
        qint64 good = no_failure; // bytes from here on may not be on disk
    };

    // Everything before `written` is written. Waits while more than
    // writeback_window bytes are not written back. Returns the errno of a
    // failed write-back or flush, ECANCELED when aborted, else 0; a file
    // system without write-back ranges is left to the final fdatasync.
    int advance(qint64 written);
    // Writes back and flushes everything written, for the rename. Returns
    // what failed; ECANCELED when aborted first, the rest then left to
    // finish on its own.
    Failure complete(int part_fd, qint64 written);
    // The transfer ends without its file complete. Returns a failure already
    // known, for the caller to cut the file; otherwise what is still to be
    // written back is left to the thread, which deals with a later failure.
    Failure stop(qint64 written);

private:
    enum class Ending { None, Quiet, Stop, Complete };

    void fail(int error, qint64 good);
    void take_flush_failure(int error, qint64 durable);
    void increment_settling();
    void decrement_settling();
    bool start();
    int sync_range(qint64 from, qint64 count, unsigned int flags) const;
    void run();
    void finish(Ending how);
    void write_back_rest(Ending how);
    qint64 end_flushing();
    void flush_for_rename(std::unique_lock<std::mutex> &lock, Ending how, qint64 durable);
    void leave_to_guard(const Failure &found);

    const int fd;
    const qint64 first;
    const std::shared_ptr<PartGuard> guard;
    const quint64 since;
    const std::atomic<bool> *const abort;
    // Ended by the write-back thread as it ends.
    std::unique_ptr<FlushThread> flush;
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable caught_up;
    std::condition_variable ended;
    qint64 wanted;  // ranges before it may be started
    qint64 started; // the next range to start
    qint64 settled; // everything before it is written back
    qint64 end;     // everything before it is written
    Failure failure;
    bool unsupported = false;
    bool thread_started = false;
    Ending ending = Ending::None;
    bool done = false;
    bool abandoned = false;
};
