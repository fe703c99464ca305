// Reading and keeping a partial file's validators: the extended attribute
// first, the validators file where the file system has no attributes or too
// little room in them, and the sweep of validators files nothing guards.
#include "download/validators.h"

#include "download/part_file_calls.h"
#include "net/http_headers.h"

#include <QFile>
#include <QStringBuilder>

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Where the partial file keeps the validators of the version it holds.
constexpr char validators_attribute[] = "user.vexlo.validators";
// The attribute's value when the validators did not fit the room the file
// system gives attributes (about 4 KB on ext4) and went to the validators file.
constexpr QByteArrayView in_validators_file = "In the validators file\n";

Error validators_error(const QString &part_path, int error_number)
{
    return Error(u"Could not keep the server's validators (ETag, Last-Modified, size) with " % part_path %
                 u": " % system_message(error_number));
}

// The validators file of part_path, whole: none when there is none and
// `required` is false; nothing when it cannot be read back whole.
std::optional<Validators> read_validators_file(const QString &part_path, bool required)
{
    const QString path = validators_file_path(part_path);
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | part_open_flags);
    if (fd < 0)
        return errno == ENOENT && !required ? std::optional(Validators{}) : std::nullopt;
    QByteArray value;
    char piece[4096];
    for (;;) {
        const ssize_t count = ::read(fd, piece, sizeof piece);
        if (count == 0)
            break;
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            ::close(fd);
            return std::nullopt;
        }
        value.append(piece, count);
    }
    ::close(fd);
    return Validators::parsed(value);
}

// Opens the validators file of part_path for writing, locked and still under
// its name; throws when it cannot, or when another file keeps taking its place.
int open_validators_file_locked(const QString &part_path)
{
    const QString path = validators_file_path(part_path);
    const QByteArray native = QFile::encodeName(path);
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | part_open_flags, 0666);
        if (fd < 0)
            throw validators_error(part_path, errno);
        struct stat opened {};
        struct stat by_path {};
        int result = ::fstat(fd, &opened);
        if (result == 0 && !S_ISREG(opened.st_mode)) {
            ::close(fd);
            throw Error(path % u" is not a regular file");
        }
        while (result == 0 && (result = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR)
            ;
        if (result != 0) {
            const int error = errno;
            ::close(fd);
            throw validators_error(part_path, error);
        }
        if (::lstat(native.constData(), &by_path) == 0 && same_file(opened, by_path))
            return fd;
        ::close(fd);
    }
    throw Error(path % u" keeps being replaced");
}

// Writes the validators file of part_path, whose partial file the caller
// holds locked. The file is locked too while it is written: a sweep that
// finds the partial file missing removes the validators file under its lock,
// and whatever it removed is written again here.
void write_validators_file(const QString &part_path, const QByteArray &value)
{
    const int fd = open_validators_file_locked(part_path);
    int result = ::ftruncate(fd, 0);
    qsizetype done = 0;
    while (result == 0 && done < value.size()) {
        const ssize_t count = ::write(fd, value.constData() + done, size_t(value.size() - done));
        if (count >= 0)
            done += count;
        else if (errno != EINTR)
            result = -1;
    }
    // On disk before the first byte of the partial file.
    if (result == 0)
        result = part_file_calls.fdatasync(fd);
    const int error = errno;
    if (::close(fd) != 0 && result == 0)
        throw validators_error(part_path, errno);
    if (result != 0)
        throw validators_error(part_path, error);
}

// Empty validators: the attribute and any validators file go.
void drop_validators(int fd, const QString &part_path)
{
    const QByteArray side_path = QFile::encodeName(validators_file_path(part_path));
    if (part_file_calls.fremovexattr(fd, validators_attribute) != 0 && errno != ENODATA && errno != ENOTSUP)
        throw validators_error(part_path, errno);
    const bool attributes = errno != ENOTSUP;
    // Also a stray one beside a file with attributes: it would make the
    // file untrusted.
    if (::unlink(side_path.constData()) != 0 && errno != ENOENT && !attributes)
        throw validators_error(part_path, errno);
}

} // namespace

QString validators_file_path(const QString &part_path)
{
    return part_path.chopped(5) % u".meta";
}

QByteArray Validators::encoded() const
{
    return "ETag: " + etag + "\nLast-Modified: " + last_modified + "\nSize: " + QByteArray::number(size) +
           '\n';
}

std::optional<Validators> Validators::parsed(QByteArrayView text)
{
    Validators validators;
    for (const QByteArray &line : text.toByteArray().split('\n')) {
        const qsizetype colon = line.indexOf(": ");
        if (colon < 0)
            continue;
        const QByteArray name = line.first(colon);
        const QByteArray value = line.sliced(colon + 2);
        if (name == "ETag")
            validators.etag = value;
        else if (name == "Last-Modified")
            validators.last_modified = value;
        else if (name == "Size")
            validators.size = net::parse_count(value).value_or(-1);
    }
    // Empty, cut short or garbled: only what was written reads back the same.
    if (validators.encoded() != text)
        return std::nullopt;
    return validators;
}

std::optional<Validators> read_validators(int fd, const QString &part_path)
{
    for (;;) {
        const qint64 size = part_file_calls.fgetxattr(fd, validators_attribute, nullptr, 0);
        if (size < 0 && errno == ENOTSUP)
            return read_validators_file(part_path, false);
        // A validators file beside a part without the attribute was copied
        // or left there: it may belong to another version.
        struct stat side {};
        if (size < 0 && errno == ENODATA)
            return ::lstat(QFile::encodeName(validators_file_path(part_path)).constData(), &side) == 0
                       ? std::nullopt
                       : std::optional(Validators{});
        if (size < 0)
            throw file_error(u"Could not read the validators of", part_path, errno);
        QByteArray value(size, Qt::Uninitialized);
        const qint64 read = part_file_calls.fgetxattr(fd, validators_attribute, value.data(), size_t(size));
        if (read >= 0 && value.first(read) == in_validators_file)
            return read_validators_file(part_path, true);
        if (read >= 0)
            return Validators::parsed(value.first(read));
        // ERANGE: it grew since its size was asked for.
        if (errno != ERANGE)
            throw file_error(u"Could not read the validators of", part_path, errno);
    }
}

std::optional<Validators> kept_validators(const QString &part_path)
{
    const int fd = ::open(QFile::encodeName(part_path).constData(), O_RDONLY | part_open_flags);
    if (fd < 0)
        return Validators{};
    struct stat status {};
    std::optional<Validators> validators = Validators{};
    try {
        if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode))
            validators = read_validators(fd, part_path);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    return validators;
}

void keep_validators(int fd, const QString &part_path, const Validators &validators)
{
    if (validators.is_empty()) {
        drop_validators(fd, part_path);
        return;
    }
    const QByteArray value = validators.encoded();
    if (part_file_calls.fsetxattr(fd, validators_attribute, value.constData(), size_t(value.size()), 0) == 0)
        return;
    const int error = errno;
    if (error != ENOTSUP && error != ENOSPC && error != E2BIG && error != ERANGE)
        throw validators_error(part_path, error);
    write_validators_file(part_path, value);
    // Too large for the attribute: it names the validators file instead,
    // which is then no stray.
    if (error != ENOTSUP && part_file_calls.fsetxattr(fd, validators_attribute, in_validators_file.data(),
                                                      size_t(in_validators_file.size()), 0) != 0)
        throw validators_error(part_path, errno);
}

void drop_validators_attribute(int fd)
{
    part_file_calls.fremovexattr(fd, validators_attribute);
}

void remove_stray_validators_file(const QString &part_path)
{
    const QByteArray native = QFile::encodeName(validators_file_path(part_path));
    const int fd = ::open(native.constData(), O_RDONLY | part_open_flags);
    if (fd < 0)
        return;
    struct stat opened {};
    struct stat by_path {};
    struct stat part {};
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::lstat(QFile::encodeName(part_path).constData(), &part) != 0 && errno == ENOENT &&
        ::lstat(native.constData(), &by_path) == 0 && same_file(opened, by_path))
        ::unlink(native.constData());
    ::close(fd);
}
