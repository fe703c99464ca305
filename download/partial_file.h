#pragma once

// The partial file of a download: where its body collects beside the final
// name until it is whole, locked so that every other download keeps out of
// it, and renamed over the final name once complete.

#include "download/validators.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QtGlobal>

#include <atomic>
#include <memory>
#include <optional>

class WriteBack;
struct PartGuard;

// The size of the partial file at part_path; 0 when there is none. Less
// what the write-back of an ended transfer found unwritten and could not cut
// yet.
qint64 existing_size(const QString &part_path);

// The partial file, opened only once the answer is known to be usable. It
// holds an exclusive lock from opening until it has been renamed or closed,
// so that no other download (in this process or another) writes it too.
// A write that failed is never kept: after a failed write-back or flush the
// file is cut to the bytes known to be on disk, also when that failure is
// found after the transfer has ended. When `abort` is set, no wait for the
// disk lasts past it.
class PartFile final {
public:
    // create: a missing file is created; otherwise it must exist. Nothing is
    // truncated here, save bytes that an ended transfer failed to write.
    PartFile(const QString &part_path, bool create, const std::atomic<bool> *abort = nullptr);
    // Keeps the file, with everything received written out as far as
    // possible; write-back still under way is left to finish on its own.
    ~PartFile();
    Q_DISABLE_COPY_MOVE(PartFile)

    qint64 size() const;
    // Empties the file and drops its validators.
    void start_anew();
    void append_from(qint64 offset);
    std::optional<Validators> validators() const;
    // As keep_validators does.
    void keep(const Validators &validators);
    void write(QByteArrayView data);
    // Writes out, puts on disk, closes and renames the file over
    // final_path, then drops the validators and puts the folder entry on
    // disk. Until the rename has succeeded the validators stay, so that a
    // failed rename or a crash leaves a partial file that is still guarded.
    // Throws "Transfer aborted" when aborted before the rename. Once the
    // file is complete, the partial files that other links left for the same
    // final name can never become it: they are removed with their validators
    // files, unless a download holds one, and so are validators files whose
    // partial file is gone.
    void complete_as(const QString &final_path);

private:
    void write_all(const char *data, qsizetype size);
    void flush();
    void start_writeback(qint64 first);
    void cut_to(qint64 good);
    // Throws when the write-back of an ended transfer found bytes of the file unwritten.
    void check_guard();
    // Everything written put on disk, for the rename.
    void put_on_disk();
    void rename_to(const QString &final_path);
    void close_all();
    void close_descriptors();

    const std::atomic<bool> *abort;
    qint64 written = 0; // the file position
    std::shared_ptr<WriteBack> writeback;
    std::shared_ptr<PartGuard> guard;
    bool broken = false; // cut short: nothing more is written

    QString part_path;
    QByteArray native_part_path;
    int fd = -1;
    // A second descriptor of the same open file: keeps the lock from the
    // close of fd until the rename is done.
    int lock_fd = -1;
    std::unique_ptr<char[]> buffer;
    qsizetype fill = 0;
};
