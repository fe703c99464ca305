#include "download/file_host_page.h"
#include "download/part_file_calls.h"
#include "download/partial_names.h"
#include "download/transfer.h"
#include "download/validators.h"
#include "loopback_server.h"
#include "net/http_client.h"
#include "test_files.h"
#include "test_network.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <mutex>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Sent as the Referer's host; the loopback server stands for the file host.
const QString file_host = QStringLiteral("127.0.0.1");

// Both the page request and the file request must carry exactly this value.
const QByteArray user_agent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36";
// The same message is expected for a page without a usable link and for a 404, whatever the 404
// page holds.
const QString no_link = QStringLiteral("Error finding download link: No download link found in page");

// Brings bodies of up to 100 MB down to 64 hexadecimal characters, so that a failed comparison
// stays readable.
QByteArray checksum(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

using Reports = QList<QList<qint64>>;

// Runs download_file and records every progress report.
struct Download {
    QString link;
    QString path;
    // With false, a partial file already there is not continued: the request goes out without a
    // Range header and the bytes are replaced.
    bool resume = false;
    // Names the partial file together with path. Left empty, the partial file is found under link
    // instead, which is why most tests look for it at partial_file_path(path, link).
    QString part_link = {};
    std::chrono::milliseconds timeout = transfer_timeout;
    // Not owned. The flag has to outlive run(); null stands for a transfer that nobody stops.
    const std::atomic<bool> *abort = nullptr;

    // One entry per callback: percent, bytes so far, total. A second run() on the same object
    // would add to the list rather than start it again.
    Reports reports = {};
    QString error = {};

    // The result starts as false and changes only when download_file returns, so a transfer that
    // ends in an error reads as not done, with the text left in `error`.
    bool run()
    {
        bool result = false;
        error = error_of([&] {
            result = download_file(
                link, path, file_host,
                [this](int progress, qint64 downloaded, qint64 total) {
                    reports.append({progress, downloaded, total});
                },
                resume, part_link, abort, timeout);
        });
        return result;
    }
};

// Makes a folder unwritable for its lifetime: by its permission bits, and
// for root, which writes past those, by the file system's immutable flag.
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(const QString &path)
        : path(path)
        , fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        // The owner keeps read and execute, so the folder can still be listed and entered, but
        // nothing can be created in it. The descriptor was opened before this and serves the ioctl
        // calls below.
        QFile::setPermissions(path, QFile::ReadOwner | QFile::ExeOwner);
        // For an ordinary user the permission bits are enough, and the folder is ready without
        // touching the flags.
        if (::geteuid() != 0) {
            ready = true;
            return;
        }
        // The flags are read first and written back with one bit added, so the folder's other
        // flags survive. Where the file system does not know these calls, `ready` stays false and
        // the test skips itself.
        int flags = 0;
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            ready = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
    }
    // The immutable flag has to go before the permissions are given back, because an immutable
    // folder refuses a change of its mode. Without both steps the temporary folder around it could
    // not be removed.
    ~ReadOnlyFolder()
    {
        int flags = 0;
        if (fd >= 0 && ::geteuid() == 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        if (fd >= 0)
            ::close(fd);
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    Q_DISABLE_COPY_MOVE(ReadOnlyFolder)

    bool ready = false;

private:
    QString path;
    // Is -1 when the folder could not be opened; each use checks for that first.
    int fd;
};

// `size` bytes of pattern(), repeated every 8,000,000 bytes: quick to make.
QByteArray long_pattern(qint64 size)
{
    const QByteArray unit = pattern(std::min<qint64>(size, 8'000'000));
    // Rounds up to whole units and cuts the excess: for 20,000,000 bytes the unit is 8,000,000,
    // three repeats give 24,000,000, and first() keeps 20,000,000. The size must be above zero, as
    // an empty unit would make the divisor zero.
    return unit.repeated((size + unit.size() - 1) / unit.size()).first(size);
}

// The body and the Content-Range are given separately and not compared, so a row can build an
// answer whose header and bytes disagree.
Reply partial_answer(const QByteArray &body, QByteArray content_range)
{
    Reply reply = Reply::text(body, 206, "application/octet-stream");
    reply.headers.append({"Content-Range", std::move(content_range)});
    return reply;
}

// How the file system under the partial file keeps extended attributes.
enum Attributes {
    // Calls go through to the file system that holds the temporary folder.
    real_attributes,
    no_attributes,      // as FAT and some network mounts: ENOTSUP
    memory_attributes,  // kept in memory, of any length
    failing_attributes, // every write fails with FileSystemStandIn::set_error
    small_attributes,   // in memory; a value over 1 KiB fails with FileSystemStandIn::set_error
};

// How the disk under the partial file fails once the file holds some bytes.
struct DiskFailure {
    qint64 write_back_from = -1; // every write-back range from this byte on fails with EIO
    qint64 flush_past = -1;      // the first flush of a file longer than this fails with EIO
    bool flush_holds = false;    // a flush lasts until FileSystemStandIn::release_flush()
    // The first write-back call lasts until FileSystemStandIn::release_write_back().
    bool write_back_holds = false;
    bool held_write_back_fails = false; // with EIO, once released
};

// Puts stand-ins for the partial file's system calls in force for its
// lifetime. Transfers run on the test thread; the write-back threads read
// the disk failure only.
class FileSystemStandIn {
public:
    explicit FileSystemStandIn(Attributes attributes, int set_error = 0, DiskFailure disk = {})
    {
        // Has to come first: a thread left over from an earlier transfer still reads the static
        // state that the next lines reset, and may still be inside one of the calls that are about
        // to be replaced.
        wait_for_threads_left_running();
        FileSystemStandIn::attributes = attributes;
        FileSystemStandIn::set_error = set_error;
        FileSystemStandIn::disk = disk;
        flush_failed = false;
        flush_released = false;
        flushing = false;
        write_back_released = false;
        write_back_holding = false;
        first_write = true;
        side_file_synced_before_first_byte = false;
        synced.clear();
        // Installed last, once the state behind the functions is set. The order of the entries has
        // to match the members of PartFileCalls: write, flush, write-back, then get, set and
        // remove for attributes.
        part_file_calls = {&write, &flush, &sync_range, &get, &set, &remove};
    }
    ~FileSystemStandIn()
    {
        // The holds are let go before the wait, otherwise a held flush or write-back would keep
        // its thread alive until its own bound of about ten seconds ran out. Only when the threads
        // are done are the previous calls put back, and the attributes kept in memory are dropped
        // so that a later file with a reused inode number does not inherit them.
        release_flush();
        release_write_back();
        wait_for_threads_left_running();
        part_file_calls = saved;
        stored.clear();
    }
    Q_DISABLE_COPY_MOVE(FileSystemStandIn)

    // Whether a flush is under way.
    static bool flush_under_way() { return flushing; }
    static void release_flush() { flush_released = true; }
    static bool write_back_under_way() { return write_back_holding; }
    static void release_write_back() { write_back_released = true; }
    // Whether the first byte of a partial file was written after its
    // validators file had been put on disk.
    static inline std::atomic<bool> side_file_synced_before_first_byte = false;

private:
    // Threads left running by an ended transfer end before the calls change.
    static void wait_for_threads_left_running()
    {
        // Counts a held flush as well as the transfer's own threads. It gives up after 10,000
        // rounds of 1 ms and goes on, so a stuck thread cannot hang the whole run.
        for (int waited = 0; (flushing || partial_file_threads_running() > 0) && waited < 10'000; ++waited)
            std::this_thread::sleep_for(1ms);
    }
    // Follows the convention of system calls, -1 with the reason in errno, since the caller reads
    // both. Functions that return int cast the result.
    static qint64 fail(int error)
    {
        errno = error;
        return -1;
    }
    // Identifies a file by its inode number, so a value stored through one descriptor is found
    // again through another, and a rename does not lose it.
    static ino_t inode(int fd)
    {
        struct stat status {};
        ::fstat(fd, &status);
        return status.st_ino;
    }
    static qint64 write(int fd, const void *data, size_t size)
    {
        // The exchange lets only the first write after construction look for the validators file;
        // the writes that follow go straight to the system call.
        if (first_write.exchange(false)) {
            // A write gets only a descriptor, so the path is read back from the link under
            // /proc/self/fd. The name of the validators file is then derived from it.
            const QString part = QFile::symLinkTarget(u"/proc/self/fd/" % QString::number(fd));
            struct stat side {};
            const std::lock_guard lock(synced_mutex);
            // Both halves matter: the validators file has to exist by now, and a flush must have
            // been asked for on that very inode. A file that was written but not flushed leaves
            // this false.
            side_file_synced_before_first_byte =
                ::stat(QFile::encodeName(validators_file_path(part)).constData(), &side) == 0 &&
                synced.contains(side.st_ino);
        }
        return ::write(fd, data, size);
    }
    // As the kernel does for one open file, a failed flush is reported once: a flush
    // after it succeeds.
    static int flush(int fd)
    {
        {
            const std::lock_guard lock(synced_mutex);
            // Noted before the outcome is known, so a flush that is held or fails counts as well.
            synced.insert(inode(fd));
        }
        // One flush at a time takes its time, the others none; bounded, so
        // that a transfer waiting for it fails its test instead of hanging.
        if (disk.flush_holds && !flush_released && !flushing.exchange(true)) {
            // `flushing` was set by the exchange in the condition, so a second flush that comes in
            // meanwhile does not wait here but goes on to the code below.
            for (int waited = 0; !flush_released && waited < 10'000; ++waited)
                std::this_thread::sleep_for(1ms);
            // After the release the data is really flushed, and `flushing` drops only afterwards.
            // flush_under_way() therefore stays true until the disk has finished, not just until
            // the release.
            const int result = ::fdatasync(fd);
            flushing = false;
            return result;
        }
        // The comparison uses the file's size at the time of the flush: with a limit of 8 MiB, a
        // file of exactly 8 MiB still passes and one byte more fails. Setting flush_failed lets
        // the later flushes succeed.
        struct stat status {};
        if (disk.flush_past >= 0 && !flush_failed && ::fstat(fd, &status) == 0 &&
            status.st_size > disk.flush_past) {
            flush_failed = true;
            return int(fail(EIO));
        }
        return ::fdatasync(fd);
    }
    static int sync_range(int fd, qint64 offset, qint64 count, unsigned int flags)
    {
        // Bounded, so that a transfer waiting for it fails its test instead of hanging.
        if (disk.write_back_holds && !write_back_released && !write_back_holding.exchange(true)) {
            // One call is held at a time; ranges submitted meanwhile skip this block and are
            // judged by the checks below. A held call that is not meant to fail continues there as
            // well once it is released.
            for (int waited = 0; !write_back_released && waited < 10'000; ++waited)
                std::this_thread::sleep_for(1ms);
            write_back_holding = false;
            if (disk.held_write_back_fails)
                return int(fail(EIO));
        }
        // Judged by where the range starts. With a limit of 8 MiB, a range from 0 is passed on
        // even if it reaches the limit, and one that starts at 8 MiB fails.
        if (disk.write_back_from >= 0 && offset >= disk.write_back_from)
            return int(fail(EIO));
        return ::sync_file_range(fd, off_t(offset), off_t(count), flags);
    }
    static qint64 get(int fd, const char *name, void *value, size_t size)
    {
        if (attributes == no_attributes)
            return fail(ENOTSUP);
        // failing_attributes also reads from the real file system: in that mode only writing is
        // made to fail.
        if (attributes != memory_attributes && attributes != small_attributes)
            return ::fgetxattr(fd, name, value, size);
        const auto found = stored.constFind(inode(fd));
        if (found == stored.cend())
            return fail(ENODATA);
        // Behaves as fgetxattr does: size 0 asks for the length alone, and a buffer that is too
        // small gives ERANGE instead of a shortened value. For a stored value of 6002 bytes, a
        // 4096-byte buffer fails and the caller has to ask again with more room.
        if (size > 0 && size < size_t(found->size()))
            return fail(ERANGE);
        if (size > 0)
            std::memcpy(value, found->constData(), size_t(found->size()));
        // The name of the attribute plays no part in memory, where one value is kept per file.
        return found->size();
    }
    static int set(int fd, const char *name, const void *value, size_t size, int flags)
    {
        if (attributes == no_attributes)
            return int(fail(ENOTSUP));
        // Checked before anything is stored, so a refused value leaves the earlier one in place.
        // In the small mode 1024 bytes still fit and 1025 do not.
        if (attributes == failing_attributes || (attributes == small_attributes && size > 1024))
            return int(fail(set_error));
        if (attributes != memory_attributes && attributes != small_attributes)
            return ::fsetxattr(fd, name, value, size, flags);
        // Replaces a value already kept for this inode. The flags are not looked at here, so
        // creating and replacing are the same.
        stored.insert(inode(fd), QByteArray(static_cast<const char *>(value), qsizetype(size)));
        return 0;
    }
    static int remove(int fd, const char *name)
    {
        if (attributes == no_attributes)
            return int(fail(ENOTSUP));
        if (attributes != memory_attributes && attributes != small_attributes)
            return ::fremovexattr(fd, name);
        // Removing a value that was never stored fails with ENODATA, as the real call does.
        return stored.remove(inode(fd)) ? 0 : int(fail(ENODATA));
    }

    // Copied while the object is being built, before the constructor's body overwrites the table,
    // so the destructor can put back exactly what was in force.
    PartFileCalls saved = part_file_calls;
    // The state from here on is static because the table holds plain function pointers, which are
    // given no object to work on.
    static inline Attributes attributes = real_attributes;
    static inline int set_error = 0;
    static inline DiskFailure disk;
    static inline std::atomic<bool> flush_failed = false;
    static inline std::atomic<bool> flush_released = false;
    static inline std::atomic<bool> flushing = false;
    static inline std::atomic<bool> write_back_released = false;
    static inline std::atomic<bool> write_back_holding = false;
    static inline std::atomic<bool> first_write = true;
    // Has no lock: attributes are read and written on the test thread, unlike the flushes recorded
    // in `synced`.
    static inline QHash<ino_t, QByteArray> stored;
    // Guards `synced`, which a flush on another thread may fill while the first write on the test
    // thread looks into it.
    static inline std::mutex synced_mutex;
    static inline QSet<ino_t> synced; // files that were flushed
};

} // namespace

// Needed for the rows that carry a whole Reply as a column, since QTest stores column values as
// meta types.
Q_DECLARE_METATYPE(Reply)
Q_DECLARE_METATYPE(DiskFailure)

class TestTransfer : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void find_link_data();
    void find_link();
    void failures_before_an_answer_data();
    void failures_before_an_answer();
    void fresh_transfer_data();
    void fresh_transfer();
    void continuation_data();
    void continuation();
    void answers_to_a_range_request_data();
    void answers_to_a_range_request();
    void broken_body_resumes_to_identical_file_data();
    void broken_body_resumes_to_identical_file();
    void changed_file_is_not_spliced_data();
    void changed_file_is_not_spliced();
    void failed_rename_keeps_the_partial_file_guarded_data();
    void failed_rename_keeps_the_partial_file_guarded();
    void untrusted_validators_start_the_part_anew_data();
    void untrusted_validators_start_the_part_anew();
    void oversized_validators_go_to_the_validators_file_data();
    void oversized_validators_go_to_the_validators_file();
    void validators_that_cannot_be_kept_data();
    void validators_that_cannot_be_kept();
    void validators_file_on_disk_before_the_first_byte();
    void disk_error_while_writing_data();
    void disk_error_while_writing();
    void failing_device_leaves_no_unwritten_bytes();
    void abort_ends_requests_and_keeps_part();
    void abort_leaves_a_flush_under_way();
    void stop_does_not_wait_for_the_disk_data();
    void stop_does_not_wait_for_the_disk();
    void stopped_transfer_is_cut_back_when_its_write_back_fails_data();
    void stopped_transfer_is_cut_back_when_its_write_back_fails();
    void locked_part_is_left_alone();
    void odd_things_at_the_partial_path_data();
    void odd_things_at_the_partial_path();
    void refused_final_names_data();
    void refused_final_names();
    void two_links_with_one_name_keep_their_bytes();
    void completion_removes_other_partial_files_data();
    void completion_removes_other_partial_files();
    void partial_file_names();
    void full_disk_at_last_write();
    void read_only_folder();
};

void TestTransfer::initTestCase()
{
    prepare_loopback_network();
}

void TestTransfer::find_link_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("page");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QString>("error");

    // The script call is taken although the matching href stands before it on the page.
    QTest::addRow("window.open wins over an earlier href")
        << 200
        << QByteArray(
               R"(<a href="https://h.test/download/Y">Y</a><script>window.open("https://h.test/X")</script>)")
        << "https://h.test/X" << QString();
    // The first address does not hold the word and is passed over. The name data-href ends in href
    // and counts, so 77 is found ahead of 78. The result stays relative; nothing resolves it
    // against the page.
    QTest::addRow("first href holding download, by position, as written")
        << 200
        << QByteArray(
               R"(<a href="/about">a</a> <a data-href="/download/77">b</a> <a href="/download/78">c</a>)")
        << "/download/77" << QString();
    // The call has to use double quotes and close right after the address. As neither call does,
    // the search falls back to the href, whose &amp; is returned undecoded.
    QTest::addRow("single quotes or a second argument are no script call")
        << 200 << QByteArray(R"(window.open('https://h.test/a') window.open("https://h.test/b", "_blank")
                         <a href="https://h.test/get?download=1&amp;x=2">)")
        << "https://h.test/get?download=1&amp;x=2" << QString();
    // The address may span lines, and the line break stays in the result.
    QTest::addRow("line break inside the quoted address")
        << 200 << QByteArray("window.open(\"https://h.test/a\nb\")") << "https://h.test/a\nb" << QString();
    QTest::addRow("Download in capitals does not count")
        << 200 << QByteArray(R"(<a href="https://h.test/Download/1">)") << QString() << no_link;
    QTest::addRow("neither form") << 200 << QByteArray("<p>nothing here</p>") << QString() << no_link;
    // The status decides before the content: the page would yield a link, and the error is still
    // the one for a page without any.
    QTest::addRow("404 with a matching page")
        << 404 << QByteArray(R"(window.open("https://h.test/X"))") << QString() << no_link;
}

void TestTransfer::find_link()
{
    QFETCH(int, status);
    QFETCH(QByteArray, page);
    QFETCH(QString, expected);
    QFETCH(QString, error);
    LoopbackServer server;
    QVERIFY(server.is_running());
    server.on("/page", Reply::text(page, status));

    QString found;
    QCOMPARE(error_of([&] { found = find_download_link(server.url("/page")); }), error);
    // Also checks the failing rows: `expected` is empty there, and `found` must not have been set
    // before the error.
    QCOMPARE(found, expected);
    const QList<RecordedRequest> requests = server.requests("/page");
    // A failed search must not ask again either; each row allows a single request.
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests.first().header("user-agent"), user_agent);
    // Unlike the request for the file itself, the one for the page names no referring address.
    QVERIFY(!requests.first().has_header("referer"));
}

void TestTransfer::failures_before_an_answer_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("message");

    QTest::addRow("silent server: short time-out") << "/silent"
                                                   << "Timed out after 0.4 seconds";
    // The text for a refused connection comes from below this code, so the row leaves it open and
    // only the prefix is compared.
    QTest::addRow("closed port") << "closed"
                                 << "";
    // Fails on the address alone, which the message has to quote as it was given.
    QTest::addRow("relative address") << "relative"
                                      << "Invalid address \"/download/77\"";
}

void TestTransfer::failures_before_an_answer()
{
    QFETCH(QString, path);
    QFETCH(QString, message);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QString url;
    quint16 closed_port = 0;
    {
        // Takes a port the system had free and gives it up again at the end of the block, which
        // leaves a number on which nothing listens.
        LoopbackServer closed;
        closed_port = closed.port();
    }
    LoopbackServer server;
    Reply silent;
    silent.silent = true;
    server.on("/silent", silent);
    if (path == u"closed")
        url = u"http://127.0.0.1:" % QString::number(closed_port) % u"/file";
    else if (path == u"relative")
        url = QStringLiteral("/download/77");
    else
        url = server.url(path);

    QElapsedTimer clock;
    clock.start();
    // Both functions get the same address and the same 400 ms, so each row checks two error paths
    // with one expected message.
    const QString page_error = error_of([&] { find_download_link(url, nullptr, 400ms); });
    Download download{.link = url, .path = dir.filePath("file.bin"), .resume = true, .timeout = 400ms};
    QVERIFY(!download.run());
    // A generous bound: the two calls together should take about 0.8 s at worst. It catches a
    // time-out that falls back to a much longer default.
    QVERIFY(clock.elapsed() < 8000);

    const QString page_prefix = QStringLiteral("Error finding download link: ");
    const QString file_prefix = QStringLiteral("Download error: ");
    QVERIFY2(page_error.startsWith(page_prefix % message), qPrintable(page_error));
    QVERIFY2(download.error.startsWith(file_prefix % message), qPrintable(download.error));
    // The prefix must appear once. If an inner function had already added it, the message would
    // name it twice.
    QVERIFY(!page_error.sliced(page_prefix.size()).contains(u"Error finding"));
    QVERIFY(!download.error.sliced(file_prefix.size()).contains(u"Download error"));
    QVERIFY(download.reports.isEmpty());
    // No partial file may be created before an answer arrives, even with resume set.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList());
    // Lets go of the request the server was told never to answer.
    server.release();
}

void TestTransfer::fresh_transfer_data()
{
    QTest::addColumn<Reply>("reply");
    QTest::addColumn<Reports>("expected");

    QTest::addRow("100 bytes in one chunk: one report")
        << Reply::file(pattern(100)) << Reports{{100, 100, 100}};
    // Reports come every 8192 bytes with the percentage rounded down: 8192 of 20000 is 40.96, so
    // 40; 16384 is 81.92, so 81. The last chunk holds the remaining 3616 bytes.
    QTest::addRow("20000 bytes: a report per chunk")
        << Reply::file(pattern(20000)) << Reports{{40, 8192, 20000}, {81, 16384, 20000}, {100, 20000, 20000}};
    // A chunked answer carries no length. Without a total there is no percentage to give, so no
    // report is made at all.
    Reply chunked = Reply::file(pattern(20000));
    chunked.chunked = true;
    QTest::addRow("no Content-Length: no report") << chunked << Reports{};
    QTest::addRow("empty body") << Reply::file({}) << Reports{};
    // 20000 bytes that arrive as a few dozen coded ones, all in one read.
    Reply coded = Reply::file(QByteArray(20000, 'a'));
    coded.gzip = true;
    // The decoded body is still written in three chunks, hence three reports. Progress counts what
    // came over the network, though, and all coded bytes have arrived before the first chunk is
    // written, so each report already says 100.
    const qint64 coded_size = gzip_encoded(coded.body).size();
    QTest::addRow("gzip-coded: reported by the coded bytes received")
        << coded << Reports(3, {100, coded_size, coded_size});
}

void TestTransfer::fresh_transfer()
{
    QFETCH(Reply, reply);
    QFETCH(Reports, expected);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    LoopbackServer server;
    server.on("/file", reply);

    // An old final file and a stale partial file are both replaced.
    Download download{.link = server.url("/file"), .path = dir.filePath("Game_part1.rar")};
    // Derived from the final path and the link, the same way the transfer finds it; a stale file
    // under any other name would prove nothing here.
    const QString part_path = partial_file_path(download.path, download.link);
    QVERIFY(write_file(download.path, "old final file"));
    QVERIFY(write_file(part_path, "stale partial bytes"));

    QVERIFY2(download.run(), qPrintable(download.error));
    QCOMPARE(download.reports, expected);
    // reply.body is the plain body, so the gzip row also checks that the file on disk was decoded.
    QCOMPARE(read_file(download.path), reply.body);
    QVERIFY(!QFile::exists(part_path));

    const RecordedRequest request = server.requests("/file").value(0);
    QCOMPARE(request.header("user-agent"), user_agent);
    // Built from the host handed to download_file with https in front, not from the address
    // requested, which is plain http with a port.
    QCOMPARE(request.header("referer"), "https://127.0.0.1/");
    // Asked for uncoded bytes because partial files are continued by byte position. The gzip row
    // shows that a server ignoring this is still coped with on a fresh transfer.
    QCOMPARE(request.header("accept-encoding"), "identity");
    // The stale partial file must not lead to a Range header, as resume is off.
    QVERIFY(!request.has_header("range"));
}

void TestTransfer::continuation_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("part_size");
    QTest::addColumn<bool>("chunked");
    QTest::addColumn<QList<qint64>>("first_report");

    // The first chunk after the partial file brings 5,008,192 bytes, which is 62.6 percent and is
    // reported as 62.
    QTest::addRow("5,000,000 of 8,000,000 bytes")
        << qint64(8'000'000) << qint64(5'000'000) << false << QList<qint64>{62, 5'008'192, 8'000'000};
    // The partial file holds 20,808 bytes, and the first chunk brings that to 29,000, exactly 29
    // percent. The expected 28 pins the arithmetic: in double precision 0.29 * 100 is
    // 28.999999999999996, and the fraction is cut off. An integer calculation would give 29.
    QTest::addRow("29,000 of 100,000 bytes is 28 percent")
        << qint64(100'000) << qint64(29'000 - 8192) << false << QList<qint64>{28, 29'000, 100'000};
    // Past the 64 MiB that may wait for the disk: write-back holds the transfer back.
    QTest::addRow("79,000,000 bytes after 1,000,000")
        << qint64(80'000'000) << qint64(1'000'000) << false << QList<qint64>{1, 1'008'192, 80'000'000};
    // Without a Content-Length the total has to come from the range header, otherwise this row
    // would see no reports.
    QTest::addRow("chunked 206: the total from its Content-Range")
        << qint64(100'000) << qint64(29'000 - 8192) << true << QList<qint64>{28, 29'000, 100'000};
}

void TestTransfer::continuation()
{
    QFETCH(qint64, size);
    QFETCH(qint64, part_size);
    QFETCH(bool, chunked);
    QFETCH(QList<qint64>, first_report);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    LoopbackServer server;
    const QByteArray body = long_pattern(size);
    Reply reply = Reply::file(body);
    reply.chunked = chunked;
    server.on("/file", reply);

    Download download{.link = server.url("/file"),
                      .path = dir.filePath("file.bin"),
                      .resume = true,
                      .part_link = QStringLiteral("https://127.0.0.1/part")};
    // Stored under part_link, not under the address requested. The transfer finds these bytes only
    // if it uses part_link for the name, and the Range header below proves that it did.
    QVERIFY(write_file(partial_file_path(download.path, download.part_link), body.first(part_size)));
    QVERIFY2(download.run(), qPrintable(download.error));

    QCOMPARE(server.requests("/file").value(0).header("range"),
             "bytes=" + QByteArray::number(part_size) + '-');
    QCOMPARE(download.reports.value(0), first_report);
    // One report per started chunk of what was missing: 3,000,000 bytes are 366.2 chunks, so 367
    // reports.
    QCOMPARE(download.reports.size(), (size - part_size + 8191) / 8192);
    QCOMPARE(download.reports.last(), (QList<qint64>{100, size, size}));
    QCOMPARE(checksum(read_file(download.path)), checksum(body));
    // The partial file has become the final one, and no validators file is left behind.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"file.bin"});
}

void TestTransfer::answers_to_a_range_request_data()
{
    QTest::addColumn<bool>("resume");
    QTest::addColumn<QByteArray>("part");
    QTest::addColumn<Reply>("reply");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("reports");

    const QByteArray body = pattern(30000);
    const QByteArray head = body.first(10000);
    const QString lines_up = QStringLiteral("Download error: The server's partial answer");

    // The partial file holds other bytes than the body. A server that answers 200 sends
    // everything, so appending would give 40,000 bytes and keeping the old start would mix two
    // files. All 30,000 bytes are written, in four chunks.
    QTest::addRow("200: written anew from the first byte")
        << true << pattern(10000, 1) << Reply::text(body, 200, "application/octet-stream") << QString() << 4;
    // The range would start at byte 30,000, just past the end, so the server refuses it. Since
    // that size equals the whole file, nothing is left to fetch: no reports, only the rename.
    QTest::addRow("416 with the whole file in the .part: renamed")
        << true << body << Reply::file(body) << QString() << 0;
    // One byte too many cannot belong to this file, so a second request without a range fetches
    // everything.
    QTest::addRow("416 for a .part longer than the file: fetched anew")
        << true << body + "x" << Reply::file(body) << QString() << 4;
    // The server refuses the range but names 30,000 bytes while the partial file holds 10,000. The
    // two do not agree, so the transfer fails with the status and leaves the bytes alone.
    Reply beyond = Reply::text({}, 416, "application/octet-stream");
    beyond.headers.emplaceBack("Content-Range", "bytes */30000");
    QTest::addRow("416 naming more than the .part holds")
        << true << head << beyond << "Download error: Download failed, status code: 416" << 0;
    // Appending an answer that starts at 9000 to 10,000 bytes would repeat 1000 of them.
    QTest::addRow("206 starting elsewhere")
        << true << head << partial_answer(body.sliced(9000), "bytes 9000-29999/30000") << lines_up << 0;
    // Starts at the right place but stops at byte 19,999 of 30,000; it is refused before any byte
    // is written.
    QTest::addRow("206 ending before the end of the file")
        << true << head << partial_answer(body.sliced(10000, 10000), "bytes 10000-19999/30000") << lines_up
        << 0;
    QTest::addRow("206 without Content-Range")
        << true << head << Reply::text(body.sliced(10000), 206, "application/octet-stream") << lines_up << 0;
    // Positions in Content-Range count coded bytes here, which do not line up with the plain bytes
    // already on disk.
    Reply coded = partial_answer(body.sliced(10000), "bytes 10000-29999/30000");
    coded.gzip = true;
    QTest::addRow("206 content-coded") << true << head << coded << lines_up << 0;
    // A 206 that nobody asked for is accepted when it covers the file from the first byte to the
    // last.
    QTest::addRow("206 to a fresh request, from byte 0 to the end")
        << false << head << partial_answer(body, "bytes 0-29999/30000") << QString() << 4;
    // The chunked body ends properly, so only its Content-Range tells that 10,000 bytes are
    // missing. Three chunks are reported and kept before the shortfall is noticed at the end.
    Reply short_chunked = partial_answer(body.first(20000), "bytes 0-29999/30000");
    short_chunked.chunked = true;
    QTest::addRow("206 to a fresh request, chunked, short of its Content-Range")
        << false << head << short_chunked << "Download error: The server sent 20000 of 30000 bytes" << 3;
    QTest::addRow("206 to a fresh request, not the whole file")
        << false << head << partial_answer(body.sliced(10000), "bytes 10000-29999/30000")
        << "Download error: The server sent part of the file" << 0;
    QTest::addRow("403 to a continuation")
        << true << head << Reply::text("no", 403) << "Download error: Download failed, status code: 403" << 0;
    QTest::addRow("403 to a fresh request") << false << head << Reply::text("no", 403)
                                            << "Download error: Download failed, status code: 403" << 0;
}

void TestTransfer::answers_to_a_range_request()
{
    QFETCH(bool, resume);
    QFETCH(QByteArray, part);
    QFETCH(Reply, reply);
    QFETCH(QString, error);
    QFETCH(int, reports);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    LoopbackServer server;
    server.on("/file", reply);
    const QByteArray body = pattern(30000);

    Download download{.link = server.url("/file"), .path = dir.filePath("file.bin"), .resume = resume};
    const QString part_path = partial_file_path(download.path, download.link);
    // Every row starts with a partial file and an older final file, so each can show whether they
    // were replaced or left alone.
    QVERIFY(write_file(part_path, part));
    QVERIFY(write_file(download.path, "an older final file"));

    const bool done = download.run();
    const QList<RecordedRequest> requests = server.requests("/file");
    // The first request asks for a range exactly when resume is set; rows that then go back to the
    // start show it in the requests after it.
    QCOMPARE(requests.value(0).has_header("range"), resume);
    // A partial file that cannot be continued is fetched anew at once.
    for (const RecordedRequest &again : requests.sliced(1))
        QVERIFY(!again.has_header("range"));
    QCOMPARE(download.reports.size(), reports);
    for (const QList<qint64> &report : std::as_const(download.reports))
        QVERIFY(report.at(0) <= 100 && report.at(1) <= report.at(2));
    if (error.isEmpty()) {
        QVERIFY2(done, qPrintable(download.error));
        QCOMPARE(checksum(read_file(download.path)), checksum(body));
        QVERIFY(!QFile::exists(part_path));
        // The first chunk of a file fetched from the start is 8192 of 30,000 bytes, 27.3 percent.
        // The row that is only renamed has no report to compare.
        if (reports > 0)
            QCOMPARE(download.reports.first(), (QList<qint64>{27, 8192, 30000}));
    } else {
        QVERIFY(!done);
        QVERIFY2(download.error.startsWith(error), qPrintable(download.error));
        // What arrived before the failure stays for a continuation.
        const QByteArray kept = read_file(part_path);
        // Two cases: without a report nothing was written and the old partial bytes must be
        // untouched; with reports the file was started anew and has to hold a leading piece of the
        // new body.
        QCOMPARE(kept, download.reports.isEmpty() ? part : body.first(kept.size()));
        // A failed transfer must not have touched the older file at the final path.
        QCOMPARE(read_file(download.path), "an older final file");
    }
}

void TestTransfer::broken_body_resumes_to_identical_file_data()
{
    QTest::addColumn<bool>("chunked");
    QTest::addRow("body short of its Content-Length") << false;
    QTest::addRow("chunked body without its last chunk") << true;
}

void TestTransfer::broken_body_resumes_to_identical_file()
{
    QFETCH(bool, chunked);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    LoopbackServer server;
    const QByteArray body = pattern(300'000);
    Reply broken = Reply::file(body);
    broken.chunked = chunked;
    // The server promises more than it sends, in one row by length and in the other by leaving out
    // the closing chunk, so the client can tell in both that the body is incomplete.
    broken.cut_off_after = 100'000;
    server.on("/file", broken);

    Download first{.link = server.url("/file"), .path = dir.filePath("file.bin")};
    QVERIFY(!first.run());
    QVERIFY2(first.error.startsWith(u"Download error: "), qPrintable(first.error));
    QVERIFY(!QFile::exists(first.path));
    const QByteArray kept = read_file(partial_file_path(first.path, first.link));
    // How many of the 100,000 bytes reach the file depends on how they arrive, so only the range
    // is fixed, and `kept` is used for the expected Range header.
    QVERIFY(kept.size() > 0);
    QVERIFY(kept.size() <= 100'000);
    QVERIFY(body.startsWith(kept));
    // The chunked answer gives no total and hence no reports, yet its bytes are kept all the same.
    QCOMPARE(first.reports.isEmpty(), chunked);

    server.on("/file", Reply::file(body));
    Download second{.link = first.link, .path = first.path, .resume = true};
    QVERIFY2(second.run(), qPrintable(second.error));
    // The server keeps counting when the answer for a path is replaced, so the second download's
    // request is at index 1.
    QCOMPARE(server.requests("/file").value(1).header("range"),
             "bytes=" + QByteArray::number(kept.size()) + '-');
    QCOMPARE(checksum(read_file(second.path)), checksum(body));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"file.bin"});
}

void TestTransfer::changed_file_is_not_spliced_data()
{
    QTest::addColumn<HeaderList>("first_headers");
    QTest::addColumn<QByteArray>("second_body");
    QTest::addColumn<HeaderList>("second_headers");
    QTest::addColumn<bool>("honours_if_range");
    QTest::addColumn<QByteArray>("if_range");
    QTest::addColumn<int>("requests");
    QTest::addColumn<int>("attributes");

    const QByteArray same = pattern(300'000, 1);
    const QByteArray changed = pattern(300'000, 2);
    const HeaderList v1{{"ETag", "\"v1\""}};
    const HeaderList v2{{"ETag", "\"v2\""}};
    const QByteArray monday = "Mon, 01 Jan 2024 10:00:00 GMT";
    const QByteArray tuesday = "Tue, 02 Jan 2024 10:00:00 GMT";

    // The tag sent with If-Range still matches, so the server answers with the rest, and one
    // request is enough.
    QTest::addRow("strong ETag, unchanged: continued")
        << v1 << same << v1 << true << QByteArray("\"v1\"") << 1 << int(real_attributes);
    // The tag no longer matches. The server then ignores the range and sends the whole new file
    // with 200, which replaces the partial bytes within the same request.
    QTest::addRow("strong ETag, changed: written anew")
        << v1 << changed << v2 << true << QByteArray("\"v1\"") << 1 << int(real_attributes);
    // If-Range takes strong tags only, so a weak one must not be sent. The Last-Modified date
    // takes its place.
    QTest::addRow("weak ETag: the date guards the range")
        << HeaderList{{"ETag", "W/\"v1\""}, {"Last-Modified", monday}} << changed
        << HeaderList{{"ETag", "W/\"v2\""}, {"Last-Modified", tuesday}} << true << monday << 1
        << int(real_attributes);
    // With no tag and no date the range goes out unguarded and is answered with 206. The total in
    // its Content-Range, 320,000 against the 300,000 remembered, gives the change away, and a
    // second request without a range follows.
    QTest::addRow("no validators, other size: the 206 is not appended")
        << HeaderList{} << pattern(320'000, 2) << HeaderList{} << true << QByteArray() << 2
        << int(real_attributes);
    // Sizes are equal and the server disregards If-Range, so only the tag in the 206 itself shows
    // that the rest belongs to another file.
    QTest::addRow("If-Range ignored, the 206 names another ETag")
        << v1 << changed << v2 << false << QByteArray("\"v1\"") << 2 << int(real_attributes);
    // The same change as before, but the tag has to survive in a file beside the partial one.
    QTest::addRow("no extended attributes, changed: the validators file guards the range")
        << v1 << changed << v2 << true << QByteArray("\"v1\"") << 1 << int(no_attributes);
    QTest::addRow("no extended attributes, If-Range ignored: the 206 names another ETag")
        << v1 << changed << v2 << false << QByteArray("\"v1\"") << 2 << int(no_attributes);
    // Longer than any fixed read of the attribute would take.
    const QByteArray long_tag = '"' + QByteArray(6000, 'e') + '"';
    // With its quotes the tag has 6002 bytes, and If-Range has to repeat it in full for the server
    // to continue.
    QTest::addRow("ETag of 6000 bytes in an extended attribute: read back whole")
        << HeaderList{{"ETag", long_tag}} << same << HeaderList{{"ETag", long_tag}} << true << long_tag << 1
        << int(memory_attributes);
    QTest::addRow("ETag of 6000 bytes in the validators file: read back whole")
        << HeaderList{{"ETag", long_tag}} << same << HeaderList{{"ETag", long_tag}} << true << long_tag << 1
        << int(no_attributes);
}

void TestTransfer::changed_file_is_not_spliced()
{
    QFETCH(HeaderList, first_headers);
    QFETCH(QByteArray, second_body);
    QFETCH(HeaderList, second_headers);
    QFETCH(bool, honours_if_range);
    QFETCH(QByteArray, if_range);
    QFETCH(int, requests);
    QFETCH(int, attributes);
    // Declared first, so it is destroyed last, after the server and the downloads are gone.
    const FileSystemStandIn file_system{Attributes(attributes)};
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    LoopbackServer server;
    Reply first = Reply::file(pattern(300'000, 1));
    first.headers = first_headers;
    first.cut_off_after = 100'000;
    server.on("/file", first);
    Download cut{.link = server.url("/file"), .path = dir.filePath("file.bin")};
    QVERIFY(!cut.run());
    const QString part_path = partial_file_path(cut.path, cut.link);
    const qint64 kept = read_file(part_path).size();
    QVERIFY(kept > 0);
    // The validators live in one place or the other: the separate file appears only where
    // attributes are not available.
    QCOMPARE(QFile::exists(validators_file_path(part_path)), attributes == no_attributes);

    // The file on the server is replaced (or not) before the continuation.
    server.on("/file", [=](const RecordedRequest &request) {
        Reply reply = Reply::file(second_body);
        reply.headers = second_headers;
        const QByteArray range = request.header("range");
        // When If-Range is honoured, the plain file reply decides between 200 and 206 by itself.
        // Otherwise the lines below build a 206 by hand without looking at the If-Range header.
        if (honours_if_range || range.isEmpty())
            return reply;
        // Takes the number out of a header such as bytes=65536-: sliced(6) removes "bytes=" and
        // chopped(1) the dash. The answer then says bytes 65536-299999/300000 for a body of
        // 300,000 bytes.
        const qint64 from = range.sliced(6).chopped(1).toLongLong();
        reply.status = 206;
        reply.ranges = false;
        reply.body = second_body.sliced(from);
        reply.headers.append({"Content-Range", "bytes " + QByteArray::number(from) + '-' +
                                                   QByteArray::number(second_body.size() - 1) + '/' +
                                                   QByteArray::number(second_body.size())});
        return reply;
    });
    Download again{.link = cut.link, .path = cut.path, .resume = true};
    QVERIFY2(again.run(), qPrintable(again.error));
    QCOMPARE(checksum(read_file(again.path)), checksum(second_body));
    // Leaves out the request of the download that was cut off.
    const QList<RecordedRequest> sent = server.requests("/file").sliced(1);
    QCOMPARE(sent.size(), requests);
    QCOMPARE(sent.first().header("range"), "bytes=" + QByteArray::number(kept) + '-');
    // Rows without validators expect an empty value, which is what header() has to give for a
    // header that was not sent.
    QCOMPARE(sent.first().header("if-range"), if_range);
    QCOMPARE(again.reports.last(), (QList<qint64>{100, second_body.size(), second_body.size()}));
    // Whichever way the transfer went, the partial file and the validators file have to be gone
    // after success.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"file.bin"});
}

void TestTransfer::failed_rename_keeps_the_partial_file_guarded_data()
{
    QTest::addColumn<int>("attributes");
    QTest::addColumn<QByteArray>("second_body");
    QTest::addColumn<QByteArray>("second_etag");
    QTest::addColumn<bool>("honours_if_range");
    QTest::addColumn<int>("requests");

    const QByteArray same_size = pattern(300'000, 2);
    const QByteArray larger = pattern(400'000, 2);
    // Runs the four cases once for each place where validators are kept.
    for (const Attributes attributes : {real_attributes, no_attributes}) {
        const char *const where = attributes == real_attributes ? "attribute" : "validators file";
        // The partial file is complete, so its size equals that of the new version. Only the
        // remembered tag, sent with If-Range, keeps the old bytes from being renamed as if they
        // were the new file.
        QTest::addRow("%s; changed, same size: fetched anew", where)
            << int(attributes) << same_size << QByteArray("\"v2\"") << true << 1;
        // Without the tag, a request from byte 300,000 would fetch the last 100,000 bytes of the
        // new file and put them behind the old content.
        QTest::addRow("%s; changed, larger: fetched anew, no tail appended", where)
            << int(attributes) << larger << QByteArray("\"v2\"") << true << 1;
        // The refusal names 300,000 bytes, exactly what the partial file holds, which would
        // normally mean it is finished. The other tag in the same answer shows that it is not, so
        // a second request fetches the file.
        QTest::addRow("%s; 416 whatever If-Range says, naming another ETag: fetched anew", where)
            << int(attributes) << same_size << QByteArray("\"v2\"") << false << 2;
        // Size and tag both agree, so the refusal proves that the file is complete and the rename
        // is made up for.
        QTest::addRow("%s; unchanged: 416, only renamed", where)
            << int(attributes) << pattern(300'000, 1) << QByteArray("\"v1\"") << true << 1;
    }
}

void TestTransfer::failed_rename_keeps_the_partial_file_guarded()
{
    QFETCH(int, attributes);
    QFETCH(QByteArray, second_body);
    QFETCH(QByteArray, second_etag);
    QFETCH(bool, honours_if_range);
    QFETCH(int, requests);
    const FileSystemStandIn file_system{Attributes(attributes)};
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    LoopbackServer server;
    Reply first = Reply::file(pattern(300'000, 1));
    first.headers = {{"ETag", "\"v1\""}};
    server.on("/file", first);

    // A folder holds the final name: the whole body arrives, the rename fails.
    Download blocked{.link = server.url("/file"), .path = dir.filePath("file.bin")};
    QVERIFY(QDir().mkdir(blocked.path));
    QVERIFY(!blocked.run());
    QVERIFY2(blocked.error.startsWith(u"Download error: Could not rename "), qPrintable(blocked.error));
    // The whole body stays under the partial name, together with the validators that came with it.
    QCOMPARE(read_file(partial_file_path(blocked.path, blocked.link)).size(), 300'000);
    // Frees the final name again so that the next transfer can succeed.
    QVERIFY(QDir().rmdir(blocked.path));

    // The file on the server changes (or not) before the next start.
    server.on("/file", [=](const RecordedRequest &request) {
        Reply reply = Reply::file(second_body);
        reply.headers = {{"ETag", second_etag}};
        // A request without a range is always answered with the file, or the fresh fetch after the
        // refusal could not succeed.
        if (honours_if_range || !request.has_header("range"))
            return reply;
        reply = Reply::text({}, 416, "application/octet-stream");
        reply.headers = {{"ETag", second_etag},
                         {"Content-Range", "bytes */" + QByteArray::number(second_body.size())}};
        return reply;
    });
    Download again{.link = blocked.link, .path = blocked.path, .resume = true};
    QVERIFY2(again.run(), qPrintable(again.error));
    QCOMPARE(checksum(read_file(again.path)), checksum(second_body));
    const QList<RecordedRequest> sent = server.requests("/file").sliced(1);
    QCOMPARE(sent.size(), requests);
    QCOMPARE(sent.first().header("range"), "bytes=300000-");
    QCOMPARE(sent.first().header("if-range"), "\"v1\"");
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot),
             QStringList{"file.bin"});
    // A rename moves the file with its extended attributes, so the transfer has to remove this one
    // itself. The call fails with -1 when the finished file no longer carries it.
    if (attributes == real_attributes)
        QCOMPARE(::getxattr(QFile::encodeName(again.path).constData(), "user.vexlo.validators", nullptr, 0),
                 -1);
}

void TestTransfer::untrusted_validators_start_the_part_anew_data()
{
    QTest::addColumn<int>("attributes");
    QTest::addColumn<QByteArray>("side_file");

    // The file exists but says nothing, as after a crash between creating and filling it.
    QTest::addRow("no extended attributes, empty validators file") << int(no_attributes) << QByteArray();
    // The tag line is complete and readable, but the file ends inside the next one. A half-written
    // file is not used in part.
    QTest::addRow("no extended attributes, validators file cut short")
        << int(no_attributes) << QByteArray("ETag: \"v1\"\nLast-Modi");
    // The length is passed because the text starts with a zero byte, which would otherwise end it
    // at once.
    QTest::addRow("no extended attributes, garbled validators file")
        << int(no_attributes) << QByteArray("\x00\x01garbage\n", 10);
    // Copied beside it, or left by a sync tool: it belongs to no part.
    QTest::addRow("no attribute, a stray validators file beside the part")
        << int(real_attributes) << QByteArray("ETag: \"v1\"\nLast-Modified: \nSize: 300000\n");
}

void TestTransfer::untrusted_validators_start_the_part_anew()
{
    // The part holds another version of the file, of the same size: only
    // validators could tell, and these cannot be trusted.
    QFETCH(int, attributes);
    QFETCH(QByteArray, side_file);
    const FileSystemStandIn file_system{Attributes(attributes)};
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    LoopbackServer server;
    const QByteArray body = pattern(300'000, 2);
    Reply reply = Reply::file(body);
    reply.headers = {{"ETag", "\"v2\""}};
    server.on("/file", reply);
    Download download{.link = server.url("/file"), .path = dir.filePath("file.bin"), .resume = true};
    const QString part_path = partial_file_path(download.path, download.link);
    // These 100,000 bytes differ from what the server holds now; a continuation would end up with
    // the right size and the wrong content.
    QVERIFY(write_file(part_path, pattern(300'000, 1).first(100'000)));
    QVERIFY(write_file(validators_file_path(part_path), side_file));

    QVERIFY2(download.run(), qPrintable(download.error));
    QCOMPARE(checksum(read_file(download.path)), checksum(body));
    // The decision falls before the request: the partial bytes are given up and no range is asked
    // for.
    QVERIFY(!server.requests("/file").value(0).has_header("range"));
    // The validators file that was not believed must not stay behind either.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"file.bin"});
}

void TestTransfer::oversized_validators_go_to_the_validators_file_data()
{
    QTest::addColumn<int>("attributes");
    QTest::addColumn<int>("set_error");

    // These three codes say that this value does not fit, not that the disk is failing, so the
    // transfer turns to the validators file instead of giving up.
    QTest::addRow("attribute room full (ENOSPC)") << int(small_attributes) << ENOSPC;
    QTest::addRow("value too large (E2BIG)") << int(small_attributes) << E2BIG;
    QTest::addRow("value out of range (ERANGE)") << int(small_attributes) << ERANGE;
    // ext4 keeps about 4 KB of attributes per file.
    QTest::addRow("the real file system") << int(real_attributes) << 0;
}

void TestTransfer::oversized_validators_go_to_the_validators_file()
{
    QFETCH(int, attributes);
    QFETCH(int, set_error);
    const FileSystemStandIn file_system{Attributes(attributes), set_error};
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    LoopbackServer server;
    const QByteArray body = pattern(300'000, 1);
    // With its quotes the tag has 4002 bytes, well over the 1 KiB that the small mode accepts.
    const QByteArray tag = '"' + QByteArray(4000, 'e') + '"';
    Reply first = Reply::file(body);
    first.headers = {{"ETag", tag}};
    first.cut_off_after = 100'000;
    server.on("/file", first);
    Download cut{.link = server.url("/file"), .path = dir.filePath("file.bin")};
    QVERIFY(!cut.run());
    // The first download has to fail because the body was cut off, not because its validators
    // found no room.
    QVERIFY2(!cut.error.contains(u"validators"), qPrintable(cut.error));
    const qint64 kept = read_file(partial_file_path(cut.path, cut.link)).size();
    QVERIFY(kept > 0);

    Reply whole = Reply::file(body);
    whole.headers = {{"ETag", tag}};
    server.on("/file", whole);
    Download again{.link = cut.link, .path = cut.path, .resume = true};
    QVERIFY2(again.run(), qPrintable(again.error));
    QCOMPARE(checksum(read_file(again.path)), checksum(body));
    const RecordedRequest continued = server.requests("/file").value(1);
    QCOMPARE(continued.header("range"), "bytes=" + QByteArray::number(kept) + '-');
    // The full tag has to come back from wherever it was put; a shortened one would not match, and
    // the server would send everything again.
    QCOMPARE(continued.header("if-range"), tag);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"file.bin"});
}

void TestTransfer::validators_that_cannot_be_kept_data()
{
    QTest::addColumn<int>("attributes");
    QTest::addColumn<int>("set_error");
    QTest::addColumn<QString>("reason");

    // Unlike a value that is too large, these errors do not lead to the validators file: they end
    // the transfer, with the system's own text as the reason.
    QTest::addRow("attribute write fails with EIO")
        << int(failing_attributes) << EIO << QString::fromLocal8Bit(std::strerror(EIO));
    QTest::addRow("attribute write not permitted")
        << int(failing_attributes) << EPERM << QString::fromLocal8Bit(std::strerror(EPERM));
    // Attributes are missing and a folder takes the name of the file that should replace them, so
    // neither place is left.
    QTest::addRow("no attributes, a folder holds the validators file name")
        << int(no_attributes) << 0 << QString::fromLocal8Bit(std::strerror(EISDIR));
}

void TestTransfer::validators_that_cannot_be_kept()
{
    QFETCH(int, attributes);
    QFETCH(int, set_error);
    QFETCH(QString, reason);
    const FileSystemStandIn file_system{Attributes(attributes), set_error};
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    LoopbackServer server;
    server.on("/file", Reply::file(pattern(100'000)));
    Download download{.link = server.url("/file"), .path = dir.filePath("file.bin")};
    const QString part_path = partial_file_path(download.path, download.link);
    if (attributes == no_attributes)
        QVERIFY(QDir().mkdir(validators_file_path(part_path)));

    QVERIFY(!download.run());
    QCOMPARE(download.error, u"Download error: Could not keep the server's validators (ETag, Last-Modified, "
                             u"size) with " %
                                 part_path % u": " % reason);
    // The transfer has to stop before its first chunk, since bytes without validators could later
    // be continued with those of another version.
    QVERIFY(download.reports.isEmpty());
    QVERIFY(!QFile::exists(download.path));
    // No byte waits unguarded for a continuation.
    QCOMPARE(read_file(part_path), QByteArray(""));
}

void TestTransfer::validators_file_on_disk_before_the_first_byte()
{
    // Without extended attributes, a crash after the first byte must still
    // find the validators that guard it.
    const FileSystemStandIn file_system{no_attributes};
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    LoopbackServer server;
    Reply reply = Reply::file(pattern(30000));
    reply.headers = {{"ETag", "\"v1\""}};
    server.on("/file", reply);
    Download download{.link = server.url("/file"), .path = dir.filePath("file.bin")};
    QVERIFY2(download.run(), qPrintable(download.error));
    QVERIFY(FileSystemStandIn::side_file_synced_before_first_byte);
}

void TestTransfer::disk_error_while_writing_data()
{
    QTest::addColumn<DiskFailure>("disk");
    // The largest size the partial file may still have after the failure, that is, the part that
    // is known to have reached the disk.
    QTest::addColumn<qint64>("known_good");
    QTest::addColumn<bool>("fails_at_once");
    constexpr qint64 eight_mib = 8 * 1024 * 1024;
    // Held back by write-back that has stopped, the body cannot arrive whole
    // before the failure is reported.
    QTest::newRow("write-back") << DiskFailure{.write_back_from = eight_mib} << eight_mib << true;
    // Met by the flush during the transfer; the one before the rename would
    // no longer see it. Nothing was flushed before it.
    QTest::newRow("flush") << DiskFailure{.flush_past = eight_mib} << qint64(0) << false;
}

void TestTransfer::disk_error_while_writing()
{
    // The disk fails past the first 8 MiB of a body longer than what may
    // wait for the disk.
    QFETCH(DiskFailure, disk);
    QFETCH(qint64, known_good);
    QFETCH(bool, fails_at_once);
    const FileSystemStandIn file_system{real_attributes, 0, disk};
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    LoopbackServer server;
    // 80,000,000 bytes exceed the 64 MiB that may wait for the disk by almost 13 million, so the
    // transfer cannot receive everything without waiting for write-back.
    server.on("/file", Reply::file(long_pattern(80'000'000)));
    Download download{.link = server.url("/file"), .path = dir.filePath("file.bin")};
    QVERIFY(!download.run());
    const QString part_path = partial_file_path(download.path, download.link);
    QCOMPARE(download.error, u"Download error: Could not write " % part_path % u": " %
                                 QString::fromLocal8Bit(std::strerror(EIO)));
    QVERIFY(!QFile::exists(download.path));
    // The last report stays below the total when the transfer was stopped by write-back and not at
    // its very end.
    if (fails_at_once)
        QVERIFY(download.reports.last().at(1) < 80'000'000);
    // A continuation starts at the size: never past bytes that may not be on disk.
    QVERIFY2(QFileInfo(part_path).size() <= known_good,
             qPrintable(QString::number(QFileInfo(part_path).size())));
}

// A file system on a loop device whose backing file lives on a tmpfs far
// smaller than the device: writes pass into the page cache, write-back
// then fails, as on a thin-provisioned or failing disk.
class FailingDevice {
public:
    explicit FailingDevice(const QString &root)
        : outer(root % u"/outer")
        , inner(root % u"/inner")
    {
#if defined(__SANITIZE_THREAD__)
        reason = "ThreadSanitizer cannot start the tools that make the device once threads have run";
        return;
#endif
        if (::geteuid() != 0) {
            reason = "needs root to mount";
            return;
        }
        QDir().mkpath(outer);
        QDir().mkpath(inner);
        if (!run({"mount", "-t", "tmpfs", "-o", "size=48m", "tmpfs", outer})) {
            reason = "cannot mount a tmpfs";
            return;
        }
        outer_mounted = true;
        QProcess losetup;
        const QString image = outer % u"/device.img";
        // resize() only sets the length. The image takes up room on the tmpfs as blocks are
        // written, so a device of 300 MiB fits into 48 MiB until that room runs out.
        if (!QFile(image).open(QIODevice::WriteOnly) || !QFile::resize(image, 300 * 1024 * 1024)) {
            reason = "cannot make the device image";
            return;
        }
        // Picks a free loop device and prints its name, which is needed for mounting and for the
        // release in the destructor.
        losetup.start(QStringLiteral("losetup"), {"-f", "--show", image});
        if (!losetup.waitForFinished(30'000) || losetup.exitCode() != 0) {
            reason = "no loop device";
            return;
        }
        device = QString::fromLocal8Bit(losetup.readAllStandardOutput().trimmed());
        // Its metadata written out now: only the file's own blocks fail.
        if (!run({"mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0", device}) ||
            !run({"mount", device, inner})) {
            reason = "cannot make or mount ext4 on the loop device";
            return;
        }
        // Each step is remembered only after it worked, so the destructor undoes what was really
        // set up, even when the constructor returned early.
        inner_mounted = true;
    }
    // Goes backwards through the setup: the inner file system uses the loop device, and the device
    // uses the image on the tmpfs, so any other order would find something still in use.
    ~FailingDevice()
    {
        if (inner_mounted)
            run({"umount", inner});
        if (!device.isEmpty())
            run({"losetup", "-d", device});
        if (outer_mounted)
            run({"umount", outer});
    }
    Q_DISABLE_COPY_MOVE(FailingDevice)

    // Mounted anew, so that what is read comes from the device, not the page
    // cache. The backing store grows first: the unmount's own journal and
    // superblock writes must land, while blocks whose write-back already
    // failed stay lost.
    bool remount()
    {
        return run({"mount", "-o", "remount,size=400m", outer}) && run({"umount", inner}) &&
               run({"mount", device, inner});
    }

    const QString outer;
    const QString inner;
    // Empty when the device is ready; otherwise the text with which the test skips itself.
    QByteArray reason;

private:
    // Takes the list by value because the program name is removed from it. It waits for the
    // command, and a program that cannot be started counts as failed like one that returns an
    // error.
    static bool run(QStringList command)
    {
        const QString program = command.takeFirst();
        return QProcess::execute(program, command) == 0;
    }

    QString device;
    bool outer_mounted = false;
    bool inner_mounted = false;
};

void TestTransfer::failing_device_leaves_no_unwritten_bytes()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    FailingDevice device(dir.path());
    if (!device.reason.isEmpty())
        QSKIP(device.reason.constData());
    LoopbackServer server;
    // More than twice what the backing store can hold, so part of the body cannot be written back.
    const QByteArray body = long_pattern(100'000'000);
    server.on("/file", Reply::file(body));
    Download download{.link = server.url("/file"), .path = device.inner % u"/file.bin"};
    QVERIFY(!download.run());
    QVERIFY2(download.error.startsWith(u"Download error: Could not write "), qPrintable(download.error));
    const QString part_path = partial_file_path(download.path, download.link);
    // Taken right after the failure and compared again after the remount: the size must be settled
    // when the transfer returns, not corrected later.
    const qint64 size = QFileInfo(part_path).size();
    // Unmounted only once nothing holds the file open.
    QTRY_COMPARE_WITH_TIMEOUT(partial_file_threads_running(), 0, 20'000);
    QVERIFY(device.remount());
    // Whatever size the part keeps, every byte of it reached the device.
    const QByteArray kept = read_file(part_path);
    QCOMPARE(kept.size(), size);
    // Looks for the first byte that differs, so that a failure names the place where the lost
    // blocks begin.
    qint64 first_wrong = 0;
    while (first_wrong < size && kept[first_wrong] == body[first_wrong])
        ++first_wrong;
    QVERIFY2(first_wrong == size, qPrintable(u"the part keeps " % QString::number(size) %
                                             u" bytes, wrong from byte " % QString::number(first_wrong)));
}

void TestTransfer::abort_ends_requests_and_keeps_part()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    LoopbackServer server;
    Reply paused = Reply::file(pattern(100'000));
    // Two chunks of 8192 bytes arrive, then the server falls silent with the connection open. The
    // abort therefore has to end a wait for data, not just be noticed between two chunks.
    paused.pause_after = 16384;
    server.on("/file", paused);

    std::atomic<bool> abort{false};
    QElapsedTimer clock;
    QString error = error_of([&] {
        download_file(
            server.url("/file"), dir.filePath("file.bin"), file_host,
            [&](int, qint64 downloaded, qint64) {
                // Starts the clock at the moment of the abort, so the bound below measures only
                // how long the transfer takes to react.
                if (downloaded == 16384) {
                    clock.start();
                    abort = true;
                }
            },
            false, {}, &abort);
    });
    QCOMPARE(error, QStringLiteral("Download error: Transfer aborted"));
    QVERIFY(clock.elapsed() < 2500);
    // Everything received before the stop must be in the file, down to the last byte.
    QCOMPARE(read_file(partial_file_path(dir.filePath("file.bin"), server.url("/file"))), pattern(16384));
    QVERIFY(!QFile::exists(dir.filePath("file.bin")));

    // A page request waiting for a silent server ends as well.
    Reply silent;
    silent.silent = true;
    server.on("/page", silent);
    std::atomic<bool> page_abort{false};
    // The search for a link has no progress callback and blocks this thread, so the flag has to be
    // set from another one.
    std::thread stopper([&] {
        std::this_thread::sleep_for(200ms);
        page_abort = true;
    });
    clock.start();
    error = error_of([&] { find_download_link(server.url("/page"), &page_abort); });
    // Joined before the comparisons, because a failed one returns from the test at once and
    // destroying a thread that was not joined ends the program.
    stopper.join();
    QCOMPARE(error, QStringLiteral("Error finding download link: Transfer aborted"));
    QVERIFY(clock.elapsed() < 2500);
    server.release();
}

void TestTransfer::abort_leaves_a_flush_under_way()
{
    // Stopped while the partial file is being flushed, the transfer ends
    // without waiting for the disk; a new transfer of the same file may
    // start at once.
    const FileSystemStandIn file_system{real_attributes, 0, DiskFailure{.flush_holds = true}};
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    LoopbackServer server;
    const QByteArray body = long_pattern(100'000'000);
    server.on("/file", Reply::file(body));
    std::atomic<bool> abort{false};
    Download download{.link = server.url("/file"), .path = dir.filePath("file.bin"), .abort = &abort};
    // Polls at each progress report and stops the transfer while a flush is being held. The body
    // is long enough for a flush to start during the transfer.
    const auto stop_once_flushing = [&](int, qint64, qint64) {
        if (FileSystemStandIn::flush_under_way())
            abort = true;
    };
    const QString error = error_of([&] {
        download_file(download.link, download.path, file_host, stop_once_flushing, false, {}, &abort);
    });
    // Read directly after the return, before anything else can take time: it shows that the
    // transfer did not sit out the flush.
    const bool still_flushing = FileSystemStandIn::flush_under_way();
    QCOMPARE(error, QStringLiteral("Download error: Transfer aborted"));
    QVERIFY(still_flushing);

    // It starts at once; it is renamed only once the flush left running
    // has ended, which it lets go of here.
    abort = false;
    download.resume = true;
    QVERIFY(FileSystemStandIn::flush_under_way());
    // The first progress report lets the old flush go. Had the new transfer waited for it before
    // receiving data, that report could not come until the hold ran into its own bound.
    QVERIFY2(download_file(
                 download.link, download.path, file_host,
                 [](int, qint64, qint64) { FileSystemStandIn::release_flush(); }, true, {}, &abort),
             "");
    QCOMPARE(read_file(download.path), body);
}

void TestTransfer::stop_does_not_wait_for_the_disk_data()
{
    QTest::addColumn<DiskFailure>("disk");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("stop_at");

    // Write-back holds the transfer once 64 MiB are not written back.
    QTest::addRow("write-back under way")
        << DiskFailure{.write_back_holds = true} << qint64(100'000'000) << qint64(64 * 1024 * 1024);
    // This body is far below 64 MiB, so write-back holds nothing up. All bytes are in before the
    // stop, and the transfer is caught in the flush that comes before the rename.
    QTest::addRow("the flush before the rename")
        << DiskFailure{.flush_holds = true} << qint64(300'000) << qint64(300'000);
}

void TestTransfer::stop_does_not_wait_for_the_disk()
{
    QFETCH(DiskFailure, disk);
    QFETCH(qint64, size);
    QFETCH(qint64, stop_at);
    const FileSystemStandIn file_system{real_attributes, 0, disk};
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    LoopbackServer server;
    const QByteArray body = long_pattern(size);
    server.on("/file", Reply::file(body));
    std::atomic<bool> abort{false};
    std::atomic<qint64> downloaded{0};
    // Stops once the disk holds the call up, from another thread, as the dialog does.
    std::thread stopper([&] {
        // Waits for two things: enough bytes reported, and a disk call really being held. Stopping
        // on the bytes alone could end the transfer before it waits for the disk.
        while (!(downloaded >= stop_at &&
                 (FileSystemStandIn::write_back_under_way() || FileSystemStandIn::flush_under_way())))
            std::this_thread::sleep_for(1ms);
        abort = true;
    });
    const QString path = dir.filePath("file.bin");
    const QString error = error_of([&] {
        download_file(
            server.url("/file"), path, file_host, [&](int, qint64 done, qint64) { downloaded = done; }, false,
            {}, &abort);
    });
    // Taken before the join, and true only if the transfer came back while the call was still
    // held.
    const bool still_held = FileSystemStandIn::write_back_under_way() || FileSystemStandIn::flush_under_way();
    stopper.join();
    QCOMPARE(error, QStringLiteral("Download error: Transfer aborted"));
    QVERIFY(still_held);
    QVERIFY(!QFile::exists(path));

    // Once the disk has caught up, the part continues to the whole file.
    FileSystemStandIn::release_write_back();
    FileSystemStandIn::release_flush();
    // Lets the threads of the stopped transfer finish, so the continuation starts from a file that
    // no longer changes.
    QTRY_COMPARE_WITH_TIMEOUT(partial_file_threads_running(), 0, 20'000);
    Download again{.link = server.url("/file"), .path = path, .resume = true};
    QVERIFY2(again.run(), qPrintable(again.error));
    QCOMPARE(checksum(read_file(path)), checksum(body));
}

void TestTransfer::stopped_transfer_is_cut_back_when_its_write_back_fails_data()
{
    QTest::addColumn<bool>("continued_meanwhile");
    QTest::addRow("left alone: the write-back thread cuts it") << false;
    QTest::addRow("continued meanwhile: the continuation cuts it and fails") << true;
}

void TestTransfer::stopped_transfer_is_cut_back_when_its_write_back_fails()
{
    // The first write-back range is held until the transfer has stopped,
    // then fails: nothing past the start is known to be on disk.
    QFETCH(bool, continued_meanwhile);
    const FileSystemStandIn file_system{real_attributes, 0,
                                        DiskFailure{.write_back_holds = true, .held_write_back_fails = true}};
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    LoopbackServer server;
    const QByteArray body = long_pattern(100'000'000);
    server.on("/file", Reply::file(body));
    std::atomic<bool> abort{false};
    const auto stop_once_held = [&](int, qint64 done, qint64) {
        // The callback waits for the same 64 MiB at which write-back holds the transfer, so plenty
        // of bytes are in the file that the disk has not confirmed.
        if (done >= 64 * 1024 * 1024 && FileSystemStandIn::write_back_under_way())
            abort = true;
    };
    const QString path = dir.filePath("file.bin");
    const QString part_path = partial_file_path(path, server.url("/file"));
    const QString error = error_of(
        [&] { download_file(server.url("/file"), path, file_host, stop_once_held, false, {}, &abort); });
    QCOMPARE(error, QStringLiteral("Download error: Transfer aborted"));
    // The stop alone does not shorten the file; the cut comes only when the write-back turns out
    // to have failed.
    QVERIFY(QFileInfo(part_path).size() >= 64 * 1024 * 1024);

    if (continued_meanwhile) {
        // The held range fails while the continuation runs.
        abort = false;
        const QString continued = error_of([&] {
            download_file(
                server.url("/file"), path, file_host,
                [](int, qint64, qint64) { FileSystemStandIn::release_write_back(); }, true, {}, &abort);
        });
        // The failure belongs to bytes of the stopped transfer, yet the continuation has to report
        // it, since it builds on them.
        QCOMPARE(continued, u"Download error: Could not write " % part_path % u": " %
                                QString::fromLocal8Bit(std::strerror(EIO)));
    } else {
        FileSystemStandIn::release_write_back();
    }
    QTRY_COMPARE_WITH_TIMEOUT(partial_file_threads_running(), 0, 20'000);
    // Of at least 64 MiB less than 8 MiB may remain, whichever of the two did the cutting.
    QVERIFY2(QFileInfo(part_path).size() < 8 * 1024 * 1024,
             qPrintable(QString::number(QFileInfo(part_path).size())));
    QVERIFY(!QFile::exists(path));
}

void TestTransfer::locked_part_is_left_alone()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    LoopbackServer server;
    const QByteArray body = pattern(30000);
    server.on("/file", Reply::file(body));
    const QString path = dir.filePath("file.bin");
    const QString part_path = partial_file_path(path, server.url("/file"));
    QVERIFY(write_file(part_path, body.first(5000)));

    // Another download, perhaps in another copy of the application.
    QFile holder(part_path);
    QVERIFY(holder.open(QIODevice::ReadOnly));
    // This kind of lock belongs to one opening of the file, so it also shuts out a second opening
    // in the same process. That lets the test play the other download by itself.
    QCOMPARE(::flock(holder.handle(), LOCK_EX | LOCK_NB), 0);
    // A fresh transfer matters as much as a continuation: it would empty the partial file, and
    // must not do so before it holds the lock.
    for (const bool resume : {true, false}) {
        Download download{.link = server.url("/file"), .path = path, .resume = resume};
        QVERIFY(!download.run());
        QCOMPARE(download.error, u"Download error: " % part_path % u" is in use by another download");
        QVERIFY(download.reports.isEmpty());
        QCOMPARE(read_file(part_path), body.first(5000));
        QVERIFY(!QFile::exists(path));
    }
    // Closing the file gives up the lock, after which the 5000 bytes can be continued.
    holder.close();

    Download download{.link = server.url("/file"), .path = path, .resume = true};
    QVERIFY2(download.run(), qPrintable(download.error));
    QCOMPARE(read_file(path), body);
}

void TestTransfer::odd_things_at_the_partial_path_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addRow("a FIFO is neither waited on nor written") << "fifo";
    QTest::addRow("a symbolic link is not followed") << "symlink";
}

void TestTransfer::odd_things_at_the_partial_path()
{
    QFETCH(QString, kind);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    LoopbackServer server;
    server.on("/file", Reply::file(pattern(30000)));
    const QString path = dir.filePath("file.bin");
    const QString part_path = partial_file_path(path, server.url("/file"));
    const QString target = dir.filePath("elsewhere.bin");
    if (kind == u"fifo") {
        // Opening a FIFO normally waits for the other end, and nobody opens it here, so a plain
        // open would hang. The clock below would show that.
        QCOMPARE(::mkfifo(QFile::encodeName(part_path).constData(), 0600), 0);
    } else {
        // If the link were followed, the transfer would write its body over this file.
        QVERIFY(write_file(target, "keep"));
        QVERIFY(QFile::link(target, part_path));
    }
    QElapsedTimer clock;
    clock.start();
    Download download{.link = server.url("/file"), .path = path};
    QVERIFY(!download.run());
    QVERIFY(clock.elapsed() < 10'000);
    QVERIFY2(download.error.startsWith(u"Download error: "), qPrintable(download.error));
    QVERIFY(!QFile::exists(path));
    if (kind == u"symlink")
        QCOMPARE(read_file(target), QByteArray("keep"));
}

void TestTransfer::refused_final_names_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("error");

    // Another link's partial file or validators file: a rename over it would plant foreign bytes.
    const QString other_part =
        partial_file_path(QStringLiteral("x.zip"), QStringLiteral("https://other/link"));
    const QString reserved = QStringLiteral("Download error: The file name is reserved");
    // Names of this shape belong to partial files, which a finished transfer of another link may
    // remove or continue.
    QTest::addRow("shaped like a partial file") << other_part << reserved;
    QTest::addRow("shaped like a validators file") << validators_file_path(other_part) << reserved;
    // 100 characters of three bytes each: short enough in characters, too long on disk.
    QTest::addRow("300 bytes in 100 characters")
        << QString(100, QChar(0x65E5)) << QStringLiteral("Download error: The file name is too long");
}

void TestTransfer::refused_final_names()
{
    QFETCH(QString, name);
    QFETCH(QString, error);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    LoopbackServer server;
    server.on("/file", Reply::file(pattern(30000)));
    const QString other = dir.filePath("other.bin");
    QVERIFY(write_file(other, "other"));
    Download download{.link = server.url("/file"), .path = dir.filePath(name)};
    // A file can only be put there when its name fits; the name of 300 bytes cannot exist on disk.
    if (QFile::encodeName(name).size() <= 255)
        QVERIFY(write_file(download.path, "other"));
    QVERIFY(!download.run());
    QVERIFY2(download.error.startsWith(error), qPrintable(download.error));
    if (QFile::exists(download.path))
        QCOMPARE(read_file(download.path), QByteArray("other"));
    // The name is judged first: the server must not even be asked.
    QVERIFY(server.requests("/file").isEmpty());
    // The folder holds other.bin and, where the name fits, the file placed at the final path.
    // Nothing new may have appeared.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files).size(), QFileInfo::exists(download.path) ? 2 : 1);
}

void TestTransfer::two_links_with_one_name_keep_their_bytes()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    LoopbackServer server;
    const QByteArray first_body = pattern(200'000, 1);
    const QByteArray second_body = pattern(150'000, 2);
    Reply broken = Reply::file(first_body);
    broken.cut_off_after = 60'000;
    server.on("/first", broken);
    Reply second_broken = Reply::file(second_body);
    second_broken.cut_off_after = 40'000;
    server.on("/second", second_broken);

    const QString path = dir.filePath("optional_file.zip");
    // The two links differ while the final path is the same, so the partial files are told apart
    // by the digits made from the link.
    const QString first_link = QStringLiteral("https://127.0.0.1/k1#x");
    const QString second_link = QStringLiteral("https://127.0.0.1/k2#x");
    QVERIFY(partial_file_path(path, first_link) != partial_file_path(path, second_link));

    Download first{.link = server.url("/first"), .path = path, .resume = true, .part_link = first_link};
    QVERIFY(!first.run());
    const QByteArray first_kept = read_file(partial_file_path(path, first_link));
    QVERIFY(!first_kept.isEmpty());

    Download second{.link = server.url("/second"), .path = path, .resume = true, .part_link = second_link};
    QVERIFY(!second.run());
    // Resume is set and a partial file of the same final name exists, but it belongs to the first
    // link. The second one has to start at byte 0.
    QVERIFY(!server.requests("/second").value(0).has_header("range"));
    QVERIFY(second_body.startsWith(read_file(partial_file_path(path, second_link))));
    // The second transfer must leave the bytes of the first exactly as they were.
    QCOMPARE(read_file(partial_file_path(path, first_link)), first_kept);

    server.on("/first", Reply::file(first_body));
    Download again{.link = server.url("/first"), .path = path, .resume = true, .part_link = first_link};
    QVERIFY2(again.run(), qPrintable(again.error));
    QCOMPARE(server.requests("/first").value(1).header("range"),
             "bytes=" + QByteArray::number(first_kept.size()) + '-');
    QCOMPARE(checksum(read_file(path)), checksum(first_body));
    // The other link's partial file can never become this file any more.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"optional_file.zip"});
}

void TestTransfer::completion_removes_other_partial_files_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("locked");
    QTest::addColumn<bool>("removed");

    const QString other_link =
        partial_file_path(QStringLiteral("file.bin"), QStringLiteral("https://h.test/b"));
    QTest::addRow("another link's partial file") << other_link << false << true;
    // The lock marks it as in use, and it stays even though it can no longer become this file.
    QTest::addRow("another link's partial file, held by a download") << other_link << true << false;
    // A validators file is removed on its own as well, without a partial file to lead to it.
    QTest::addRow("another link's validators file, its partial file gone")
        << validators_file_path(other_link) << false << true;
    // file.bin2 begins with file.bin, so comparing only the start of the name would remove a file
    // that belongs to another download.
    QTest::addRow("another name's partial file")
        << partial_file_path(QStringLiteral("file.bin2"), QStringLiteral("https://h.test/b")) << false
        << false;
    // The shape is exact: eight digits in lower case. Seven of them, or capitals as in the next
    // row, make it somebody else's file.
    QTest::addRow("seven digits") << "file.bin.1234567.part" << false << false;
    QTest::addRow("capital digits") << "file.bin.ABCDEF12.part" << false << false;
    // The slash at the end tells the test to make a folder. The name fits the pattern, but only
    // files are removed.
    QTest::addRow("a folder of that shape") << "file.bin.0badcafe.part/" << false << false;
}

void TestTransfer::completion_removes_other_partial_files()
{
    QFETCH(QString, name);
    QFETCH(bool, locked);
    QFETCH(bool, removed);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    LoopbackServer server;
    server.on("/file", Reply::file(pattern(30000)));
    const QString other = dir.filePath(name);
    if (name.endsWith(u'/'))
        QVERIFY(QDir().mkdir(other));
    else
        QVERIFY(write_file(other, "other bytes"));
    // Made in each row but opened only in the locked one. It lives until the test ends, so the
    // lock is held throughout the transfer.
    QFile holder(other);
    if (locked) {
        QVERIFY(holder.open(QIODevice::ReadOnly));
        QCOMPARE(::flock(holder.handle(), LOCK_EX | LOCK_NB), 0);
    }

    Download download{.link = server.url("/file"), .path = dir.filePath("file.bin")};
    QVERIFY2(download.run(), qPrintable(download.error));
    QCOMPARE(read_file(download.path), pattern(30000));
    QCOMPARE(QFileInfo::exists(other), !removed);
}

void TestTransfer::partial_file_names()
{
    const QString folder = QStringLiteral("/downloads/");
    const QString part = partial_file_path(folder % u"Game_part1.rar", QStringLiteral("https://h.test/a"));
    QVERIFY2(QRegularExpression(QStringLiteral(R"(^/downloads/Game_part1\.rar\.[0-9a-f]{8}\.part$)"))
                 .match(part)
                 .hasMatch(),
             qPrintable(part));
    // The same input has to give the same name, or a later run would not find the partial file it
    // should continue.
    QCOMPARE(partial_file_path(folder % u"Game_part1.rar", QStringLiteral("https://h.test/a")), part);
    QVERIFY(partial_file_path(folder % u"Game_part1.rar", QStringLiteral("https://h.test/b")) != part);
    QVERIFY(partial_file_path(QStringLiteral("Game_part1.rar"), QStringLiteral("https://h.test/a"))
                .startsWith(u"Game_part1.rar."));

    // A name at the file system's limit, in two-byte and four-byte characters.
    for (const QString &unit : {QStringLiteral("é"), QStringLiteral("\U0001F3AE")}) {
        QString name;
        // Fills the name to the limit without passing it: 127 two-byte characters make 254 bytes,
        // 63 four-byte ones make 252. The 14 bytes of the suffix no longer fit behind either.
        while (QFile::encodeName(name + unit).size() <= 255)
            name += unit;
        const QString long_part = partial_file_path(folder % name, QStringLiteral("https://h.test/a"));
        const QString part_name = long_part.sliced(folder.size());
        QVERIFY(long_part.startsWith(folder % unit));
        QVERIFY(QFile::encodeName(part_name).size() <= 255);
        // The cut must not take more than needed. 241 bytes remain for the name, of which whole
        // characters fill 240 in both cases, giving 254 in total.
        QVERIFY(QFile::encodeName(part_name).size() > 250 - QFile::encodeName(unit).size());
        QVERIFY(part_name.endsWith(u".part"));
        // These three bytes are the replacement character, which would appear if the cut had split
        // a character in two.
        QVERIFY(!part_name.toUtf8().contains("\xef\xbf\xbd"));
    }
    const QString huge =
        partial_file_path(folder % QString(400'000, u'x'), QStringLiteral("https://h.test/a"));
    // One-byte characters fill the room completely: 241 and the 14 of the suffix make 255.
    QCOMPARE(QFile::encodeName(huge.sliced(folder.size())).size(), 255);
}

void TestTransfer::full_disk_at_last_write()
{
    // A file size limit makes writes fail the way a full disk does, and the
    // whole body fits the write buffer: the failing write is the last one.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    LoopbackServer server;
    server.on("/file", Reply::file(pattern(100'000)));

    rlimit saved{};
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit limited = saved;
    // Half of the body fits. Only the soft limit is lowered, so the old value can be set again
    // afterwards.
    limited.rlim_cur = 50'000;
    // By default this signal ends the process; ignored, it leaves the write to fail with an error
    // that the transfer can report.
    const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    Download download{.link = server.url("/file"), .path = dir.filePath("file.bin")};
    // Kept in a variable so that the limit and the handler are restored before the first check, as
    // a failed check leaves the function at once and the later tests would run with the limit.
    const bool done = download.run();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous_handler);

    QVERIFY(!done);
    QVERIFY2(download.error.startsWith(u"Download error: Could not write "), qPrintable(download.error));
    // 100,000 bytes are 12.2 chunks, so all 13 reports were made: the data had been received in
    // full when the write failed.
    QCOMPARE(download.reports.size(), 13);
    QVERIFY(!QFile::exists(download.path));
    QVERIFY(QFile::exists(partial_file_path(download.path, download.link)));
}

void TestTransfer::read_only_folder()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    LoopbackServer server;
    server.on("/file", Reply::file(pattern(30000)));
    const QString folder = dir.filePath("downloads");
    QVERIFY(QDir().mkdir(folder));
    // Declared after the temporary folder and therefore destroyed before it, which makes the
    // folder writable again in time for its removal.
    const ReadOnlyFolder read_only(folder);
    if (!read_only.ready)
        QSKIP("This file system cannot make a folder unwritable for root");

    Download download{.link = server.url("/file"), .path = folder % u"/file.bin"};
    QVERIFY(!download.run());
    // The message has to name the partial file, the first thing the transfer tries to create, and
    // not the final path.
    QVERIFY2(download.error.startsWith(u"Download error: Could not open " %
                                       partial_file_path(download.path, download.link) % u": "),
             qPrintable(download.error));
    QVERIFY(download.reports.isEmpty());
    QVERIFY(QDir(folder).isEmpty());
}

QTEST_GUILESS_MAIN(TestTransfer)
#include "tst_transfer.moc"
