// An InstallThread install of a set of stored volumes against the archiver
// tool unpacking the same content from one whole archive (it reads no
// volume sets), and against the tool followed by `sync` (durable, as the
// install is). CPU (user + system) and wall time per run, after one
// dropped run of each, the order turning each round, medians printed;
// every output is removed after its run, the sets at the end.
// Arguments: [rounds] [size in MiB] [kinds: rar5, 7z or both].

#include "install/folder_tree.h"
#include "install/install_plan.h"
#include "install/install_thread.h"
#include "rar_writer.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QStorageInfo>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>

namespace {

constexpr qint64 mib = 1 << 20;
// Each file of the game and each volume of the set.
constexpr qint64 file_size = 200 * mib;
// Not a multiple of the file size, so files run across volume borders: the first border falls
// inside the third file, which covers 400 to 600 MiB.
constexpr qint64 volume_size = 500 * mib;

// Seconds of one run, or medians of several. The CPU time can exceed the wall time when several
// threads or processes work at once.
struct Figures {
    double cpu = 0;
    double wall = 0;
};

double seconds(const timeval &time)
{
    return double(time.tv_sec) + double(time.tv_usec) / 1e6;
}

// A running total since the process began, so callers subtract a reading taken before the run.
// With RUSAGE_CHILDREN a child counts only once it has ended and been waited for.
double cpu_of(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Cheap bytes that differ from one offset to the next.
void fill(std::uint64_t offset, char *out, std::size_t length)
{
    // Each byte depends on its absolute offset alone, so the content is the same whatever piece
    // size it is asked for in. The first term repeats every 256 bytes; the second grows by one
    // every 4093 bytes and shifts that pattern.
    for (std::size_t i = 0; i < length; ++i)
        out[i] = char((offset + i) * 131 + (offset + i) / 4093);
}

// Needs one path for each volume of the set. The content is produced in pieces of 8 MiB, so no
// volume is held in memory whole. On false, files already written stay behind for the caller's
// temporary folder to clear.
bool write_volumes(const RarSet &set, const QStringList &paths)
{
    std::vector<char> buffer(8 * mib);
    for (qsizetype v = 0; v < set.volume_count(); ++v) {
        QFile file(paths.at(v));
        if (!file.open(QIODevice::WriteOnly))
            return false;
        for (std::uint64_t at = 0; at < set.volume_size(v); at += buffer.size()) {
            // The last piece is cut to what is left: a volume of 500 MiB takes 62 full buffers and
            // one piece of 4 MiB.
            const std::size_t length =
                std::size_t(std::min<std::uint64_t>(buffer.size(), set.volume_size(v) - at));
            set.read(v, at, buffer.data(), length);
            if (file.write(buffer.data(), qint64(length)) != qint64(length))
                return false;
        }
    }
    return true;
}

Figures run_install(const QString &folder, const QStringList &volumes)
{
    InstallParts parts;
    // Part numbers start at 1 and follow the order of the list, so the volumes must come in set
    // order.
    for (const QString &volume : volumes)
        parts.append(
            {parts.size() + 1, false, true, QFileInfo(volume).fileName(), volume, volume + u".part"});
    ::sync();
    InstallThread thread({QStringLiteral("Bench Game"), folder, parts, false, false});
    QEventLoop loop;
    bool success = false;
    QString message;
    qint64 reports = 0;
    // Having a receiver makes each progress report travel through this thread's event loop, so
    // that delivering it is part of the CPU figure.
    QObject::connect(&thread, &InstallThread::progress, &loop, [&] { ++reports; });
    // The loop object is the context and lives in the calling thread, so what the install thread
    // emits is delivered inside loop.exec() and the locals need no lock.
    QObject::connect(&thread, &InstallThread::finished, &loop, [&](bool ok, const QString &text) {
        success = ok;
        message = text;
    });
    // Waits for the end of the thread and not just for the result signal. Both are queued to the
    // same object in order, so a result emitted by the thread is stored before the loop quits.
    QObject::connect(&thread, &QThread::finished, &loop, &QEventLoop::quit);
    // Taken after the sync above, which leaves earlier dirty data out of this run's figures.
    const double cpu_before = cpu_of(RUSAGE_SELF);
    QElapsedTimer timer;
    timer.start();
    thread.start();
    // A thread that ends before this line is not missed: its queued signals wait for the loop to
    // run.
    loop.exec();
    const Figures figures{cpu_of(RUSAGE_SELF) - cpu_before, double(timer.nsecsElapsed()) / 1e9};
    if (!success)
        std::printf("  install failed: %s\n", qPrintable(message));
    // Removed only after the figures are taken, so that the deletion is not timed and the next
    // install finds no earlier copy.
    remove_tree(AT_FDCWD, QFile::encodeName(install_target(folder, QStringLiteral("Bench Game"))));
    return figures;
}

Figures run_tool(const QString &folder, const QString &archive, bool then_sync)
{
    // Made beforehand because the tool's -C changes into a folder that must exist.
    const QString out = folder + u"/tool_out";
    QDir().mkpath(out);
    ::sync();
    QString command = u"bsdtar -xf '" + archive + u"' -C '" + out + u'\'';
    if (then_sync)
        command += u" && sync";
    // The shell waits for the tool and execute() waits for the shell, so the CPU time of both, and
    // of sync when asked for, is in the children's total by the second reading.
    const double cpu_before = cpu_of(RUSAGE_CHILDREN);
    QElapsedTimer timer;
    timer.start();
    QProcess::execute(QStringLiteral("sh"), {QStringLiteral("-c"), command});
    const Figures figures{cpu_of(RUSAGE_CHILDREN) - cpu_before, double(timer.nsecsElapsed()) / 1e9};
    remove_tree(AT_FDCWD, QFile::encodeName(out));
    return figures;
}

// CPU and wall are sorted separately, so the two medians may come from different runs. An even
// count takes the upper middle: the third smallest of four. Needs at least one run.
Figures median(QList<Figures> runs)
{
    Figures middle;
    std::ranges::sort(runs, {}, &Figures::cpu);
    middle.cpu = runs.at(runs.size() / 2).cpu;
    std::ranges::sort(runs, {}, &Figures::wall);
    middle.wall = runs.at(runs.size() / 2).wall;
    return middle;
}

// The factors are relative to the tool's figures; a base of 0 prints 0.00x instead of dividing by
// zero.
void print(const char *name, const Figures &figures, const Figures &tool)
{
    std::printf("  %-34s CPU %6.2f s (%.2fx)  wall %6.2f s (%.2fx)\n", name, figures.cpu,
                tool.cpu > 0 ? figures.cpu / tool.cpu : 0.0, figures.wall,
                tool.wall > 0 ? figures.wall / tool.wall : 0.0);
}

// The volumes of one kind holding the same files, split and whole.
struct Sets {
    QStringList split;
    QString whole;
};

Sets make_rar5(const QString &folder, qint64 size)
{
    QList<RarEntry> entries{rar_directory("Game")};
    // The last file takes the remainder: 2048 MiB make ten files of 200 MiB and one of 48 MiB.
    for (qint64 at = 0, index = 0; at < size; at += file_size, ++index) {
        RarEntry entry;
        entry.name = "Game/data" + QByteArray::number(index) + ".pak";
        entry.size = std::uint64_t(std::min(file_size, size - at));
        // The start offset is captured by value because the bytes are asked for after this loop
        // has ended. Adding it lets the files continue one stream instead of all holding the same
        // bytes.
        entry.bytes = [at](std::uint64_t offset, char *out, std::size_t length) {
            fill(std::uint64_t(at) + offset, out, length);
        };
        entries.append(entry);
    }
    Sets sets;
    const RarSet split(entries, {RarFormat::rar5, std::uint64_t(volume_size), false, false});
    for (qsizetype v = 0; v < split.volume_count(); ++v)
        sets.split.append(folder + QStringLiteral("/Bench_part%1.rar").arg(v + 1, 2, 10, QLatin1Char('0')));
    // The second set is given a volume size of 0 and a single path: one archive that is not split.
    // An empty result tells main() to skip this kind.
    sets.whole = folder + u"/Whole.rar";
    if (!write_volumes(split, sets.split) ||
        !write_volumes(RarSet(entries, {RarFormat::rar5, 0, false, false}), {sets.whole}))
        return {};
    return sets;
}

Sets make_7z(const QString &folder, qint64 size)
{
    const QString source = folder + u"/source";
    QDir().mkpath(source + u"/Game");
    std::vector<char> buffer(8 * mib);
    for (qint64 at = 0, index = 0; at < size; at += file_size, ++index) {
        QFile file(source + u"/Game/data" + QString::number(index) + u".pak");
        if (!file.open(QIODevice::WriteOnly))
            return {};
        for (qint64 done = 0; done < std::min(file_size, size - at); done += qint64(buffer.size())) {
            // The same bytes for the same offsets as in make_rar5(), so both kinds hold equal
            // files. A full file of 200 MiB is 25 buffers.
            fill(std::uint64_t(at + done), buffer.data(), buffer.size());
            file.write(buffer.data(), qint64(buffer.size()));
        }
    }
    Sets sets;
    const auto seven = [&](const QStringList &arguments) {
        QProcess process;
        // Run inside the source folder, so that the stored names begin with Game/ as in the other
        // kind.
        process.setWorkingDirectory(source);
        process.start(QStringLiteral("7zz"), arguments);
        // No time limit, as packing takes longer the larger the set; false also when the tool
        // could not be started.
        return process.waitForFinished(-1) && process.exitCode() == 0;
    };
    if (!seven({"a", "-bd", "-bso0", "-mx0", "-v" + QString::number(volume_size) + "b", folder + u"/Bench.7z",
                "Game"}) ||
        !seven({"a", "-bd", "-bso0", "-mx0", folder + u"/Whole.7z", "Game"}))
        return {};
    // Until here the folder holds three copies: the source, the split set and the whole archive.
    // Dropping the source makes room for the copy that each run unpacks.
    remove_tree(AT_FDCWD, QFile::encodeName(source));
    // Sorting by name puts Bench.7z.001 before Bench.7z.002, the order in which run_install()
    // numbers the parts.
    for (const QString &name : QDir(folder).entryList({"Bench.7z.*"}, QDir::Files, QDir::Name))
        sets.split.append(folder + u'/' + name);
    sets.whole = folder + u"/Whole.7z";
    return sets;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    const int rounds = arguments.size() > 1 ? arguments.at(1).toInt() : 3;
    const qint64 size = (arguments.size() > 2 ? arguments.at(2).toLongLong() : 2048) * mib;
    const QString kinds = arguments.size() > 3 ? arguments.at(3) : QStringLiteral("both");

    // Made in the current folder, so the disk being measured is the one the benchmark is started
    // from.
    QTemporaryDir folder(QDir::currentPath() + u"/install_bench-XXXXXX");
    // The split set, the whole archive and one unpacked copy, with room to spare.
    if (!folder.isValid() || QStorageInfo(folder.path()).bytesAvailable() < 3 * size + 1024 * mib) {
        std::printf("SKIP: not enough free space for a %lld MiB set\n", size / mib);
        return 0;
    }
    std::printf("Install of %lld MiB of stored volumes (%lld MiB each), %d rounds, medians\n", size / mib,
                volume_size / mib, rounds);
    for (const QString &kind : {QStringLiteral("rar5"), QStringLiteral("7z")}) {
        if (kinds != u"both" && kinds != kind)
            continue;
        const Sets sets = kind == u"rar5" ? make_rar5(folder.path(), size) : make_7z(folder.path(), size);
        if (sets.split.isEmpty()) {
            std::printf("SKIP %s: the set could not be made\n", qPrintable(kind));
            continue;
        }
        QList<Figures> install_split, install_whole, tool, tool_sync;
        // Goes with results below by index: the run at position i has its figures appended to the
        // list at position i, so both must change together.
        const std::function<Figures()> runs[] = {
            [&] { return run_install(folder.path(), sets.split); },
            [&] { return run_tool(folder.path(), sets.whole, false); },
            [&] { return run_install(folder.path(), {sets.whole}); },
            [&] { return run_tool(folder.path(), sets.whole, true); },
        };
        QList<Figures> *results[] = {&install_split, &tool, &install_whole, &tool_sync};
        // The first runs after the sets were written pay for the page cache
        // they left behind: one of each is run and dropped, and each round
        // starts with the next kind, so that no kind always goes first.
        for (const auto &run : runs)
            run();
        for (int round = 0; round < rounds; ++round) {
            for (int i = 0; i < 4; ++i) {
                // Round 0 runs 0, 1, 2, 3 and round 1 runs 1, 2, 3, 0.
                const int kind = (round + i) % 4;
                results[kind]->append(runs[kind]());
            }
        }
        // Every factor printed is relative to the tool without sync; the run with sync supplies
        // the wall time in the targets line.
        const Figures base = median(tool);
        const Figures durable = median(tool_sync);
        std::printf("%s (%lld volumes):\n", qPrintable(kind), qint64(sets.split.size()));
        print("bsdtar -xf (whole archive)", base, base);
        print("bsdtar -xf && sync", durable, base);
        print("InstallThread, volumes", median(install_split), base);
        print("InstallThread, whole archive", median(install_whole), base);
        std::printf("  targets: CPU <= 1.10x bsdtar; wall <= bsdtar && sync (%.2f s)\n", durable.wall);
        for (const QString &path : sets.split)
            QFile::remove(path);
        // Both sets go before the next kind is made, since free space was checked just once, for
        // one kind at a time.
        QFile::remove(sets.whole);
    }
    return 0;
}
