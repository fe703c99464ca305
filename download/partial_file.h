#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QtGlobal>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

// The partial file of a download: where its body collects beside the final
// name until it is whole, the validators kept with it, and the lock that
// keeps every other download out of it.

// Where the body of the file at final_path collects until it is complete:
// beside it, its name followed by a short digest of part_link and ".part",
// the name cut short when the whole would not fit the file system. Only
// transfers given the same part link share it.
QString partial_file_path(const QString &final_path, const QString &part_link);

// Where the validators of the partial file at part_path are kept when its
// file system has no extended attributes: the same name ending in ".meta".
QString validators_file_path(const QString &part_path);

// Throws Error when the name of final_path cannot stand beside partial
// files: too long for the file system, or shaped like a partial file or a
// validators file, which it would replace.
void check_final_name(const QString &final_path);

// The size of the partial file at part_path; 0 when there is none.
qint64 existing_size(const QString &part_path);

// What tells one version of the file on the server from another. Kept with
// the partial file, so that a continuation never joins the beginning of one
// version to the end of another.
struct Validators {
    QByteArray etag; // strong entity tags only; a weak one cannot guard a range
    QByteArray last_modified;
    qint64 size = -1; // of the whole file; -1 when unknown

    bool operator==(const Validators &) const = default;
    bool is_empty() const { return etag.isEmpty() && last_modified.isEmpty() && size < 0; }
    // For If-Range: the entity tag, else the date; empty when neither is known.
    QByteArray condition() const { return etag.isEmpty() ? last_modified : etag; }

    // Whether an answer with `other`'s validators belongs to another version.
    bool contradicted_by(const Validators &other) const
    {
        if (size >= 0 && other.size >= 0 && size != other.size)
            return true;
        if (!etag.isEmpty())
            return !other.etag.isEmpty() && other.etag != etag;
        return !last_modified.isEmpty() && !other.last_modified.isEmpty() &&
               other.last_modified != last_modified;
    }

    QByteArray encoded() const;
    // Nothing unless text is what encoded() gives.
    static std::optional<Validators> parsed(QByteArrayView text);
};

// The validators kept with the partial file at part_path; none when there is
// no such file, or when it has neither an attribute nor a validators file.
// Nothing when they cannot be trusted: kept but unreadable, or a validators
// file beside a partial file whose file system has attributes but which has
// none. Such a partial file is to be written anew.
std::optional<Validators> kept_validators(const QString &part_path);

class WriteBack;
struct PartGuard;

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
    // In an extended attribute, else (none, or too little room for them) in
    // the validators file; throws when neither can hold them. Empty ones drop
    // those kept before.
    void keep(const Validators &validators);
    void write(QByteArrayView data);
    // Writes out, puts on disk, closes and renames the file over
    // final_path, then drops the validators and puts the folder entry on
    // disk. Until the rename has succeeded the validators stay, so that a
    // failed rename or a crash leaves a partial file that is still guarded.
    // Throws "Transfer aborted" when aborted before the rename.
    void complete_as(const QString &final_path);

private:
    void write_all(const char *data, qsizetype size);
    void flush();
    void start_writeback(qint64 first);
    void cut_to(qint64 good);
    // Throws when the write-back of an ended transfer found bytes of the file unwritten.
    void check_guard();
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

// Once a file is complete, the partial files that other links left for the
// same final name can never become it: removed with their validators files,
// unless a download holds one. Validators files whose partial file is gone
// go too.
void remove_other_partial_files(const QString &final_path, const QString &own_part_path);

// The system calls through which a partial file keeps its bytes and its
// validators. Tests put stand-ins here to play a failing disk or a file
// system without extended attributes; nothing else changes them.
struct PartFileCalls {
    qint64 (*write)(int fd, const void *data, std::size_t size);
    int (*fdatasync)(int fd);
    int (*sync_file_range)(int fd, qint64 offset, qint64 count, unsigned int flags);
    qint64 (*fgetxattr)(int fd, const char *name, void *value, std::size_t size);
    int (*fsetxattr)(int fd, const char *name, const void *value, std::size_t size, int flags);
    int (*fremovexattr)(int fd, const char *name);
};
extern PartFileCalls part_file_calls;

// How many threads left behind by ended transfers may still make these
// calls: a test waits for none before it puts the real calls back.
int partial_file_threads_running();
