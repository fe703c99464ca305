#include "install/install_thread.h"

#include "base/error.h"
#include "base/free_space.h"
#include "download/part_naming.h"
#include "install/archive_set.h"
#include "install/folder_tree.h"
#include "install/unpacker.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStringBuilder>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <variant>

namespace {

// A shut-down install ends within about a second.
constexpr int shutdown_wait_ms = 10'000;

struct InstallStopped {};

QString system_error(const QString &what, int error_number)
{
    return what % u": " % QString::fromLocal8Bit(std::strerror(error_number));
}

QByteArray staging_prefix(const QString &folder_name)
{
    return '.' + QFile::encodeName(folder_name) + '.';
}

constexpr QByteArrayView staging_suffix = ".installing";

bool is_staging_name(QByteArrayView name, const QByteArray &prefix)
{
    if (!name.startsWith(prefix) || !name.endsWith(staging_suffix))
        return false;
    const QByteArrayView middle =
        name.sliced(prefix.size(), name.size() - prefix.size() - staging_suffix.size());
    return middle.size() == 8 && std::ranges::all_of(middle, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Folders of this game left by an install that never ended: a crash, a
// quit, or the old game a replace had not yet removed.
void sweep_stale(int folder, const QByteArray &prefix)
{
    const int listing_fd = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    DIR *listing = listing_fd >= 0 ? ::fdopendir(listing_fd) : nullptr;
    if (!listing) {
        if (listing_fd >= 0)
            ::close(listing_fd);
        return;
    }
    QList<QByteArray> stale;
    while (const dirent *item = ::readdir(listing)) {
        if (is_staging_name(QByteArrayView(item->d_name, qsizetype(std::strlen(item->d_name))), prefix))
            stale.append(QByteArray(item->d_name));
    }
    ::closedir(listing);
    for (const QByteArray &name : std::as_const(stale))
        remove_tree(folder, name);
}

QByteArray new_staging_name(const QByteArray &prefix)
{
    return prefix + QByteArray::number(QRandomGenerator::global()->generate() | 0x10000000u, 16).right(8) +
           staging_suffix.toByteArray();
}

// The hidden folder an install unpacks into; removed unless published.
class StagingFolder {
public:
    StagingFolder(int parent, QByteArray name)
        : parent(parent)
        , name(std::move(name))
    {
        if (::mkdirat(parent, this->name.constData(), 0755) != 0)
            throw Error(system_error(QStringLiteral("cannot make the install folder"), errno));
        fd.reset(::openat(parent, this->name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0) {
            const int error_number = errno;
            remove_tree(parent, this->name);
            throw Error(system_error(QStringLiteral("cannot open the install folder"), error_number));
        }
    }
    ~StagingFolder()
    {
        fd.reset();
        // After a replace this name holds the old game.
        remove_tree(parent, name);
    }
    Q_DISABLE_COPY_MOVE(StagingFolder)

    const int parent;
    const QByteArray name;
    FileDescriptor fd;
};

// Everything unpacked reaches the disk before the folder takes the game's
// name: one syncfs writes the whole file system's dirty data at once, far
// cheaper than a flush per file for games of many small files.
void make_durable(const StagingFolder &staging)
{
    if (::syncfs(staging.fd.get()) != 0 || ::fsync(staging.fd.get()) != 0)
        throw Error(system_error(QStringLiteral("cannot write the game to disk"), errno));
}

bool is_non_empty_folder(int parent, const QByteArray &name)
{
    const int fd = ::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno != ENOENT;
    DIR *listing = ::fdopendir(fd);
    if (!listing) {
        ::close(fd);
        return true;
    }
    bool found = false;
    while (const dirent *item = ::readdir(listing)) {
        if (std::strcmp(item->d_name, ".") != 0 && std::strcmp(item->d_name, "..") != 0) {
            found = true;
            break;
        }
    }
    ::closedir(listing);
    return found;
}

// Puts the staging folder in the target's place. An old game is swapped out
// in one step and only then removed (by the staging folder's end), so that
// at every moment the target holds a whole game.
void publish(StagingFolder &staging, const QByteArray &target_name, const QString &target, bool replace)
{
    const int folder = staging.parent;
    if (is_non_empty_folder(folder, target_name)) {
        if (!replace)
            throw Error(target % u" already exists");
        if (::renameat2(folder, staging.name.constData(), folder, target_name.constData(), RENAME_EXCHANGE) !=
            0) {
            if (errno != EINVAL && errno != ENOSYS)
                throw Error(system_error(u"cannot replace " % target, errno));
            // A file system without exchange: the old game steps aside under
            // a name the next install sweeps, should this one not get to it.
            const QByteArray aside = new_staging_name(staging_prefix(QFile::decodeName(target_name)));
            if (::renameat(folder, target_name.constData(), folder, aside.constData()) != 0)
                throw Error(system_error(u"cannot replace " % target, errno));
            if (::renameat(folder, staging.name.constData(), folder, target_name.constData()) != 0) {
                const int error_number = errno;
                ::renameat(folder, aside.constData(), folder, target_name.constData());
                throw Error(system_error(u"cannot replace " % target, error_number));
            }
            ::fsync(folder);
            remove_tree(folder, aside);
            return;
        }
    } else if (::renameat(folder, staging.name.constData(), folder, target_name.constData()) != 0) {
        if (errno == ENOTEMPTY || errno == EEXIST || errno == ENOTDIR || errno == EISDIR)
            throw Error(target % u" already exists");
        throw Error(system_error(u"cannot move the game into " % target, errno));
    }
    if (::fsync(folder) != 0)
        throw Error(system_error(u"cannot write " % target % u" to disk", errno));
}

// The sets of one install, checked, and what they add up to.
struct CheckedSets {
    QList<CheckedSet> sets;
    std::uint64_t volume_total = 0;
    std::uint64_t declared_sum = 0;
    bool all_declared = true;
};

// The required set first, then each ticked optional part that is complete
// and an archive, in page order.
QList<QList<QString>> sets_to_install(const InstallRequest &request)
{
    if (const QString problem = required_parts_problem(request.parts); !problem.isEmpty())
        throw Error(problem);
    QList<QList<QString>> sets{{}};
    for (const InstallPart &part : request.parts) {
        if (!part.is_optional)
            sets.front().append(part.final_path);
        else if (part.ticked && optional_part_ready(part))
            sets.append({part.final_path});
    }
    return sets;
}

CheckedSets check_sets(const QList<QList<QString>> &sets, const std::atomic_bool &stop)
{
    CheckedSets checked;
    for (const QList<QString> &volumes : sets) {
        auto result = check_archive_set(volumes, stop);
        if (stop)
            throw InstallStopped{};
        if (const auto *fault = std::get_if<SetFault>(&result))
            throw Error(fault->reason);
        CheckedSet &set = checked.sets.emplace_back(std::get<CheckedSet>(std::move(result)));
        checked.volume_total += set.volume_bytes;
        checked.all_declared = checked.all_declared && set.declared_total.has_value();
        checked.declared_sum += set.declared_total.value_or(0);
    }
    return checked;
}

// What the sets declare must fit beside the old game, kept until the end.
void check_free_space(const QString &folder_path, const CheckedSets &checked)
{
    const std::uint64_t need =
        checked.all_declared ? checked.declared_sum : std::max(checked.declared_sum, checked.volume_total);
    if (const auto free = free_bytes(folder_path); free && !fits_with_margin(need, *free)) {
        throw Error(u"not enough free space: " % format_bytes(qint64(need)) % u" needed, " %
                    format_bytes(qint64(*free)) % u" free in " % folder_path);
    }
}

// The unpacked bytes shown against: 0 when a set does not declare its sizes.
qint64 shown_total(const CheckedSets &checked)
{
    return checked.all_declared ? qint64(checked.declared_sum) : 0;
}

using ProgressSink = std::function<void(const QString &message, int percent, qint64 unpacked, qint64 total)>;

struct Unpacked {
    qint64 files = 0;
    // Of the files written, and as the progress counted them.
    std::uint64_t bytes = 0;
    std::uint64_t unpacked = 0;
};

// Unpacks every set into the folder open at folder_fd, reporting to sink at
// most once per report interval and always at the end of each set.
Unpacked unpack_sets(const CheckedSets &checked, int folder_fd, const std::atomic_bool &stop,
                     const ProgressSink &sink)
{
    std::uint64_t volumes_done = 0;
    Unpacked done;
    auto last_report = std::chrono::steady_clock::now() - InstallThread::report_interval;
    UnpackProgress latest;
    const auto send = [&](const UnpackProgress &now) {
        const std::uint64_t read = volumes_done + now.volume_bytes_read;
        const int percent = checked.volume_total > 0 ? int(read * 100 / checked.volume_total) : 0;
        sink(u"Installing: " % now.entry, percent, qint64(done.unpacked + now.unpacked_bytes),
             shown_total(checked));
    };
    for (const CheckedSet &set : std::as_const(checked.sets)) {
        const UnpackOutcome outcome = unpack_set(set, folder_fd, stop, [&](const UnpackProgress &now) {
            latest = now;
            const auto time = std::chrono::steady_clock::now();
            if (time - last_report < InstallThread::report_interval)
                return;
            last_report = time;
            send(now);
        });
        // The last state of each set is always shown.
        send(latest);
        volumes_done += set.volume_bytes;
        done.unpacked += latest.unpacked_bytes;
        latest = {};
        done.files += outcome.files;
        done.bytes += outcome.bytes;
    }
    return done;
}

} // namespace

InstallThread::InstallThread(InstallRequest request)
    : request(std::move(request))
{}

InstallThread::~InstallThread()
{
    shutdown();
    wait(QDeadlineTimer(shutdown_wait_ms));
}

void InstallThread::stop_now()
{
    should_stop = true;
}

void InstallThread::shutdown()
{
    shutting_down = true;
    should_stop = true;
}

void InstallThread::run()
{
    try {
        const QString message = install();
        if (!shutting_down)
            emit finished(true, message);
    } catch (const InstallStopped &) {
        if (!shutting_down)
            emit finished(false, QStringLiteral("Install stopped. Nothing of it was kept."));
    } catch (const UnpackStopped &) {
        if (!shutting_down)
            emit finished(false, QStringLiteral("Install stopped. Nothing of it was kept."));
    } catch (const Error &error) {
        if (!shutting_down)
            emit finished(false, u"Install error: " % error.message());
    } catch (const std::exception &error) {
        if (!shutting_down)
            emit finished(false, u"Install error: " % QString::fromUtf8(error.what()));
    }
}

QString InstallThread::install()
{
    const QList<QList<QString>> sets = sets_to_install(request);
    emit progress(QStringLiteral("Checking the archives..."), 0, 0, 0);
    const CheckedSets checked = check_sets(sets, should_stop);
    const QString &folder_path = request.download_folder;
    check_free_space(folder_path, checked);

    const FileDescriptor folder(
        ::open(QFile::encodeName(folder_path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0)
        throw Error(system_error(u"cannot open " % folder_path, errno));
    const QString folder_name = game_folder_name(request.game_name);
    const QString target = install_target(folder_path, request.game_name);
    const QByteArray prefix = staging_prefix(folder_name);
    sweep_stale(folder.get(), prefix);
    StagingFolder staging(folder.get(), new_staging_name(prefix));

    const Unpacked done =
        unpack_sets(checked, staging.fd.get(), should_stop,
                    [this](const QString &message, int percent, qint64 unpacked, qint64 total) {
                        emit progress(message, percent, unpacked, total);
                    });
    emit progress(QStringLiteral("Writing the game to disk..."), 100, qint64(done.unpacked),
                  shown_total(checked));
    make_durable(staging);
    if (should_stop)
        throw InstallStopped{};
    publish(staging, QFile::encodeName(folder_name), target, request.replace_existing);

    if (request.delete_archives) {
        for (const CheckedSet &set : std::as_const(checked.sets)) {
            for (const QString &volume : set.volumes)
                QFile::remove(volume);
        }
    }
    return u"Installed " % request.game_name % u" into " % target % u": " % QString::number(done.files) %
           u" files, " % format_bytes(qint64(done.bytes)) % u'.';
}
