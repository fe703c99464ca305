// The guards of the partial files this process has open or still settles,
// found by device and inode, and how a failure found late is applied.
#include "download/part_guard.h"

#include <cerrno>
#include <map>

#include <unistd.h>

namespace {

std::mutex guards_mutex;
std::map<std::pair<dev_t, ino_t>, std::weak_ptr<PartGuard>> guards;

} // namespace

void PartGuard::report(quint64 since, qint64 good, int failure)
{
    for (const auto &[generation, at] : cuts)
        if (generation >= since && at <= good)
            return;
    if (good < pending) {
        pending = good;
        error = failure;
    }
}

void PartGuard::cut(qint64 at)
{
    cuts.emplace_back(generation, at);
    ++generation;
    if (at <= pending)
        pending = no_failure;
}

int PartGuard::apply(int fd)
{
    if (pending == no_failure)
        return 0;
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        return errno;
    // Bytes past the size are new: the failure is moot for them.
    const int failure = status.st_size > pending ? error : 0;
    if (failure != 0 && ::ftruncate(fd, off_t(pending)) != 0)
        return errno;
    cut(pending);
    return failure;
}

std::shared_ptr<PartGuard> guard_of(const struct stat &status, bool create)
{
    const std::lock_guard lock(guards_mutex);
    std::erase_if(guards, [](const auto &entry) { return entry.second.expired(); });
    const std::pair key{status.st_dev, status.st_ino};
    if (!create) {
        const auto found = guards.find(key);
        return found == guards.end() ? nullptr : found->second.lock();
    }
    std::weak_ptr<PartGuard> &entry = guards[key];
    std::shared_ptr<PartGuard> guard = entry.lock();
    if (!guard) {
        guard = std::make_shared<PartGuard>();
        entry = guard;
    }
    return guard;
}
