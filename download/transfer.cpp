#include "download/transfer.h"

#include "net/http_client.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRegularExpression>
#include <QStringBuilder>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QByteArray user_agent =
    QByteArrayLiteral("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36");

// Progress goes by the 8192-byte chunk, but one system call per chunk costs
// about a third of the throughput: the disk is written in 1 MiB pieces.
constexpr qsizetype write_buffer_size = 1024 * 1024;
// NAME_MAX of the usual file systems, in bytes of the encoded name.
constexpr qsizetype max_name_bytes = 255;
constexpr qsizetype digest_length = 8;

QString system_message(int error_number)
{
    return QString::fromStdString(std::generic_category().message(error_number));
}

Error file_error(QStringView what, const QString &path, int error_number)
{
    return Error(what % u' ' % path % u": " % system_message(error_number));
}

} // namespace

std::optional<qint64> parse_count(QByteArrayView text)
{
    if (text.isEmpty() || text.size() > 18)
        return std::nullopt;
    qint64 value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

std::optional<ContentRange> parse_content_range(QByteArrayView value)
{
    value = value.trimmed();
    if (value.size() < 6 || QByteArrayView(value.first(6)).compare("bytes ", Qt::CaseInsensitive) != 0)
        return std::nullopt;
    value = value.sliced(6).trimmed();
    const qsizetype slash = value.indexOf('/');
    if (slash < 0)
        return std::nullopt;
    const QByteArrayView span = value.first(slash).trimmed();
    const QByteArrayView length = value.sliced(slash + 1).trimmed();
    ContentRange range;
    if (length != "*") {
        const auto complete = parse_count(length);
        if (!complete)
            return std::nullopt;
        range.complete = *complete;
    }
    if (span == "*")
        return range;
    const qsizetype dash = span.indexOf('-');
    if (dash < 0)
        return std::nullopt;
    const auto first = parse_count(span.first(dash));
    const auto last = parse_count(span.sliced(dash + 1));
    if (!first || !last || *last < *first || (range.complete >= 0 && *last >= range.complete))
        return std::nullopt;
    range.first = *first;
    range.last = *last;
    return range;
}

namespace {

// 0 when the header is absent.
qint64 content_length(const net::Headers &headers)
{
    const QByteArray value = headers.value("content-length");
    if (value.isNull())
        return 0;
    const auto length = parse_count(value);
    if (!length)
        throw Error(u"Invalid Content-Length \"" % QString::fromLatin1(value) % u'"');
    return *length;
}

bool content_coded(const net::Headers &headers)
{
    const QByteArray coding = headers.value("content-encoding");
    return !coding.isEmpty() && coding.compare("identity", Qt::CaseInsensitive) != 0;
}

int percent(qint64 downloaded, qint64 total)
{
    // Divided first, then scaled: 29 of 100 gives 28 (28.999999999999996).
    const double value = double(downloaded) / double(total) * 100.0;
    return value >= double(INT_MAX) ? INT_MAX : int(value);
}

// The partial file, opened only once the answer is known to be usable. It
// holds an exclusive lock from opening until it has been renamed or closed,
// so that no other download (in this process or another) writes it too.
class PartFile final {
public:
    // create: a missing file is created; otherwise it must exist. Nothing is
    // truncated here.
    PartFile(const QString &path, bool create);
    // Keeps the file, with everything received written out as far as possible.
    ~PartFile();
    Q_DISABLE_COPY_MOVE(PartFile)

    qint64 size() const;
    void start_anew();
    void append_from(qint64 offset);
    void write(QByteArrayView data);
    // Writes out, closes and renames the file over final_path.
    void complete_as(const QString &final_path);

private:
    void write_all(const char *data, qsizetype size);
    void flush();
    void close_all();

    QString path;
    QByteArray native_path;
    int fd = -1;
    // A second descriptor of the same open file: keeps the lock from the
    // close of fd until the rename is done.
    int lock_fd = -1;
    std::unique_ptr<char[]> buffer;
    qsizetype fill = 0;
};

PartFile::PartFile(const QString &path, bool create)
    : path(path)
    , native_path(QFile::encodeName(path))
{
    // A writer that held the lock may have renamed the file meanwhile, so the
    // lock counts only while the path still names the locked file.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Never follow a link or block on a FIFO put where the partial file belongs.
        fd = ::open(native_path.constData(),
                    O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (create ? O_CREAT : 0), 0666);
        if (fd < 0)
            throw file_error(u"Could not open", path, errno);
        struct stat opened {};
        if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
            close_all();
            throw Error(path % u" is not a regular file");
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            close_all();
            if (error == EWOULDBLOCK)
                throw Error(path % u" is in use by another download");
            throw file_error(u"Could not lock", path, error);
        }
        struct stat by_descriptor {};
        struct stat by_path {};
        if (::fstat(fd, &by_descriptor) == 0 && ::stat(native_path.constData(), &by_path) == 0 &&
            by_descriptor.st_dev == by_path.st_dev && by_descriptor.st_ino == by_path.st_ino) {
            lock_fd = ::dup(fd);
            if (lock_fd < 0) {
                const int error = errno;
                close_all();
                throw file_error(u"Could not open", path, error);
            }
            buffer = std::make_unique<char[]>(size_t(write_buffer_size));
            return;
        }
        close_all();
        if (!create)
            throw Error(path % u" was completed or moved by another download");
    }
    throw Error(path % u" keeps being replaced by another download");
}

PartFile::~PartFile()
{
    try {
        if (fd >= 0)
            flush();
    } catch (const Error &) {
        // Already failing: what could not be written is fetched again later.
    }
    close_all();
}

void PartFile::close_all()
{
    if (fd >= 0)
        ::close(fd);
    if (lock_fd >= 0)
        ::close(lock_fd);
    fd = -1;
    lock_fd = -1;
}

qint64 PartFile::size() const
{
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        throw file_error(u"Could not read the size of", path, errno);
    return qint64(status.st_size);
}

void PartFile::start_anew()
{
    // ext4 writes back a file truncated to 0 bytes as soon as it is closed:
    // a new, empty file is left as it is.
    if (size() > 0 && ::ftruncate(fd, 0) != 0)
        throw file_error(u"Could not empty", path, errno);
}

void PartFile::append_from(qint64 offset)
{
    if (size() != offset)
        throw Error(path % u" changed while the request was under way");
    if (::lseek(fd, off_t(offset), SEEK_SET) < 0)
        throw file_error(u"Could not seek in", path, errno);
}

void PartFile::write(QByteArrayView data)
{
    if (fill + data.size() > write_buffer_size)
        flush();
    if (data.size() >= write_buffer_size) {
        write_all(data.data(), data.size());
        return;
    }
    std::memcpy(buffer.get() + fill, data.data(), size_t(data.size()));
    fill += data.size();
}

void PartFile::flush()
{
    const qsizetype size = fill;
    fill = 0;
    write_all(buffer.get(), size);
}

void PartFile::write_all(const char *data, qsizetype size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size_t(size));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            throw file_error(u"Could not write", path, errno);
        }
        data += written;
        size -= written;
    }
}

void PartFile::complete_as(const QString &final_path)
{
    flush();
    const int result = ::close(fd);
    fd = -1;
    if (result != 0)
        throw file_error(u"Could not close", path, errno);
    if (::rename(native_path.constData(), QFile::encodeName(final_path).constData()) != 0)
        throw file_error(QString(u"Could not rename " % path % u" to"), final_path, errno);
    close_all();
}

qint64 existing_size(const QString &path)
{
    struct stat status {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0 || !S_ISREG(status.st_mode))
        return 0;
    return qint64(status.st_size);
}

bool transfer(const QString &link, const QString &final_path, const QString &file_host_domain,
              const ProgressCallback &progress_callback, bool resume_download, const QString &part_link,
              const std::atomic<bool> *abort, std::chrono::milliseconds timeout)
{
    const QString final_name = final_path.sliced(final_path.lastIndexOf(u'/') + 1);
    if (QFile::encodeName(final_name).size() > max_name_bytes)
        throw Error(u"The file name is too long: " % final_name);
    // A final name shaped like another link's partial file would replace it.
    static const QRegularExpression partial_name(QStringLiteral(R"re(\.[0-9a-f]{8}\.part$)re"));
    if (partial_name.match(final_name).hasMatch())
        throw Error(u"The file name is reserved for unfinished downloads: " % final_name);
    const QString part_path = partial_file_path(final_path, part_link.isEmpty() ? link : part_link);
    const qint64 offset = resume_download ? existing_size(part_path) : 0;

    net::Request request{
        .url = link,
        .headers = {{"User-Agent", user_agent},
                    {"Referer", QByteArray("https://" + file_host_domain.toUtf8() + '/')}},
        .timeout = timeout,
        .encoding = net::Encoding::Identity,
        .abort = abort,
    };
    if (offset > 0)
        request.headers.append({"Range", "bytes=" + QByteArray::number(offset) + '-'});

    std::unique_ptr<PartFile> file;
    bool already_complete = false;
    qint64 downloaded = 0;
    qint64 total = 0;
    qint64 range_end = -1; // the file's size as a 206 announces it; -1 when unknown

    const auto on_response = [&](int status, const net::Headers &headers) {
        const QByteArray content_range = headers.value("content-range");
        if (status == 416 && offset > 0) {
            // The partial file already holds the whole file: only the rename is missing.
            const auto range = parse_content_range(content_range);
            if (range && range->first < 0 && range->complete == offset) {
                file = std::make_unique<PartFile>(part_path, false);
                if (file->size() != offset)
                    throw Error(part_path % u" changed while the request was under way");
                already_complete = true;
                return false;
            }
        }
        if (status != 200 && status != 206)
            throw Error(u"Download failed, status code: " % QString::number(status));

        const qint64 length = content_length(headers);
        const bool append = status == 206 && offset > 0;
        if (status == 206) {
            // Only a remainder that starts where the partial file ends and runs
            // to the end of the file can be appended; without a range asked
            // for, only the whole file from its first byte is usable.
            const auto range = parse_content_range(content_range);
            const bool lines_up =
                range && range->first == offset && range->complete >= 0 && range->last + 1 == range->complete;
            const QString shown = QString::fromLatin1(content_range);
            if (!lines_up && offset > 0)
                throw Error(u"The server's partial answer (Content-Range \"" % shown %
                            u"\") does not continue the partial file at byte " % QString::number(offset));
            if (!lines_up)
                throw Error(u"The server sent part of the file (Content-Range \"" % shown %
                            u"\") without being asked for a range");
            const bool coded = content_coded(headers);
            if (append && coded)
                throw Error(u"The server's partial answer is content-coded (" %
                            QString::fromLatin1(headers.value("content-encoding")) %
                            u") and cannot be appended");
            if (!coded && headers.contains("content-length") && length != range->last - range->first + 1)
                throw Error(u"The server's Content-Length " % QString::number(length) %
                            u" does not match its Content-Range \"" % shown % u'"');
            if (!coded)
                range_end = range->complete;
        }
        // A 200 carries the whole file, also when a range was asked for.
        total = append ? length + offset : length;
        downloaded = append ? offset : 0;
        file = std::make_unique<PartFile>(part_path, !append);
        if (append)
            file->append_from(offset);
        else
            file->start_anew();
        return true;
    };

    const auto on_chunk = [&](QByteArrayView chunk) {
        if (range_end >= 0 && downloaded + chunk.size() > range_end)
            throw Error(QStringLiteral("The server sent more than the range it announced"));
        file->write(chunk);
        downloaded += chunk.size();
        if (progress_callback && total > 0)
            progress_callback(percent(downloaded, total), downloaded, total);
    };

    const bool accepted = net::get_streamed(request, on_response, on_chunk);
    if (!accepted && !already_complete)
        throw Error(QStringLiteral("The server's answer was refused"));
    if (range_end >= 0 && downloaded != range_end)
        throw Error(u"The server sent " % QString::number(downloaded) % u" of " % QString::number(range_end) %
                    u" bytes");
    file->complete_as(final_path);
    return true;
}

} // namespace

QString find_download_link(const QString &page_url, const std::atomic<bool> *abort,
                           std::chrono::milliseconds timeout)
{
    try {
        const net::Response response = net::get({
            .url = page_url,
            .headers = {{"User-Agent", user_agent}},
            .timeout = timeout,
            .abort = abort,
        });
        if (response.status == 200) {
            const QString link = download_link_in_page(response.text());
            if (!link.isEmpty())
                return link;
        }
        throw Error(QStringLiteral("No download link found in page"));
    } catch (const Error &error) {
        throw Error(u"Error finding download link: " % error.message());
    } catch (const std::exception &error) {
        throw Error(u"Error finding download link: " % QString::fromLocal8Bit(error.what()));
    }
}

QString download_link_in_page(const QString &page)
{
    // A script call anywhere in the page wins over any attribute.
    const QRegularExpression window_open(QStringLiteral(R"re(window\.open\("([^"]+)"\))re"));
    const QRegularExpression download_href(QStringLiteral(R"re(href="([^"]*download[^"]*)")re"));
    for (const QRegularExpression *pattern : {&window_open, &download_href}) {
        const QRegularExpressionMatch match = pattern->match(page);
        if (match.hasMatch())
            return match.captured(1);
    }
    return {};
}

QString partial_file_path(const QString &final_path, const QString &part_link)
{
    const QByteArray digest =
        QCryptographicHash::hash(part_link.toUtf8(), QCryptographicHash::Sha256).toHex().first(digest_length);
    const QString suffix = u'.' % QString::fromLatin1(digest) % u".part";
    const qsizetype slash = final_path.lastIndexOf(u'/');
    QString name = final_path.sliced(slash + 1);
    while (!name.isEmpty() && QFile::encodeName(name).size() + suffix.size() > max_name_bytes) {
        const bool pair =
            name.size() >= 2 && name.back().isLowSurrogate() && name.at(name.size() - 2).isHighSurrogate();
        name.chop(pair ? 2 : 1);
    }
    return final_path.first(slash + 1) % name % suffix;
}

bool download_file(const QString &link, const QString &filename, const QString &file_host_domain,
                   const ProgressCallback &progress_callback, bool resume_download, const QString &part_link,
                   const std::atomic<bool> *abort, std::chrono::milliseconds timeout)
{
    try {
        return transfer(link, filename, file_host_domain, progress_callback, resume_download, part_link,
                        abort, timeout);
    } catch (const Error &error) {
        throw Error(u"Download error: " % error.message());
    } catch (const std::exception &error) {
        throw Error(u"Download error: " % QString::fromLocal8Bit(error.what()));
    }
}
