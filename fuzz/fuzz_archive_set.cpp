// The archive set check on any bytes, as one to three volumes of a set.
#include "fuzz_text.h"
#include "install/archive_set.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <fuzzer/FuzzedDataProvider.h>

#include <string>

namespace {

// Truncating matters because the folder and the file names are reused by each run: without it, the
// tail of a longer volume from an earlier run would stay behind the new bytes. The file closes on
// return, which flushes it before the sizes are read.
bool write_volume(const QString &path, const std::string &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes.data(), qint64(bytes.size())) == qint64(bytes.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // The check reads files; one folder serves every run.
    static QTemporaryDir folder;
    FuzzedDataProvider provider(data, size);
    const int count = 1 + provider.ConsumeIntegralInRange<int>(0, 2);
    QList<QString> volumes;
    for (int i = 0; i < count; ++i) {
        // The last volume takes whatever is left, so with a count of 1 the whole remaining input
        // is one volume. Earlier ones end at 65536 bytes at the latest and may be empty.
        const std::string bytes = i + 1 < count ? provider.ConsumeRandomLengthString(1 << 16)
                                                : provider.ConsumeRemainingBytesAsString();
        const QString path = folder.filePath(QStringLiteral("Set_part%1.rar").arg(i + 1));
        FUZZ_CHECK(write_volume(path, bytes));
        volumes.append(path);
    }

    const std::atomic_bool not_stopped = false;
    const auto result = check_archive_set(volumes, not_stopped);
    if (const auto *fault = std::get_if<SetFault>(&result)) {
        FUZZ_CHECK(!fault->reason.isEmpty());
        return 0;
    }
    // What a whole set hands the unpacker lies inside its volumes.
    const CheckedSet &set = std::get<CheckedSet>(result);
    FUZZ_CHECK(set.volumes.size() == count);
    std::uint64_t total = 0;
    for (const QString &volume : set.volumes)
        total += std::uint64_t(QFileInfo(volume).size());
    FUZZ_CHECK(set.volume_bytes == total);
    for (const ExpectedEntry &entry : set.entries) {
        FUZZ_CHECK(!entry.ranges.isEmpty());
        for (const DataRange &range : entry.ranges) {
            // The index is checked before at(), which requires one in range.
            FUZZ_CHECK(range.volume >= 0 && range.volume < set.volumes.size());
            const std::uint64_t volume_size = std::uint64_t(QFileInfo(set.volumes.at(range.volume)).size());
            // Compared by subtraction because offset + length could wrap: in a 200-byte volume,
            // offset 100 with length 2^64 - 1 would add up to 99 and pass. The first half keeps
            // the subtraction from wrapping.
            FUZZ_CHECK(range.offset <= volume_size && range.length <= volume_size - range.offset);
        }
    }
    return 0;
}
