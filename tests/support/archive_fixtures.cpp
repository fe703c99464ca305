/*
 * Builds small archive sets on disk and damages them on request. A list of fixture files becomes
 * either RAR entries, whose finished volumes are written here under a chosen naming scheme, or a
 * folder tree that the 7zz program packs. Both ways give the volume paths in order, and an empty
 * list reports failure. The last three functions take such paths and remove, shorten or alter one
 * file.
 */
#include "archive_fixtures.h"

#include "test_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

QList<FixtureFile> sample_game_files()
{
    // The empty file adds an entry without data, and the nested folder makes rar_entries produce a
    // folder inside a folder.
    return {
        {"Game/game.bin", pattern(300'007, 1)},
        {"Game/readme.txt", "Start game.bin to play.\n"},
        {"Game/data/level1.pak", pattern(150'001, 2)},
        {"Game/data/empty.cfg", {}},
    };
}

QList<RarEntry> rar_entries(const QList<FixtureFile> &files)
{
    // Each "/" in a name ends one parent folder. "Game/data/level1.pak" has them at 4 and 9, which
    // gives "Game" and then "Game/data"; a folder already listed is not added again. A name
    // without "/" adds only its file.
    QList<RarEntry> entries;
    QList<QByteArray> folders;
    for (const FixtureFile &file : files) {
        // Folders come before what they hold, as archivers write them.
        for (qsizetype slash = file.name.indexOf('/'); slash >= 0;
             slash = file.name.indexOf('/', slash + 1)) {
            const QByteArray folder = file.name.first(slash);
            if (!folders.contains(folder)) {
                folders.append(folder);
                entries.append(rar_directory(folder));
            }
        }
        entries.append(rar_file(file.name, file.data));
    }
    return entries;
}

QStringList write_rar_volumes(const RarSet &set, const QString &folder, const QString &stem,
                              VolumeNames names)
{
    QStringList paths;
    for (qsizetype index = 0; index < set.volume_count(); ++index) {
        QString name;
        // Numbered parts count from 1, so index 0 becomes "_part01". In the old scheme index 0 is
        // the plain ".rar" and index 1 is ".r00", hence the index - 1. The single name ignores the
        // index, so it suits only a set of one volume.
        switch (names) {
        case VolumeNames::parts:
            name = stem + QStringLiteral("_part%1.rar").arg(index + 1, 2, 10, QLatin1Char('0'));
            break;
        case VolumeNames::old_rar:
            name = index == 0 ? QString(stem + u".rar")
                              : stem + QStringLiteral(".r%1").arg(index - 1, 2, 10, QLatin1Char('0'));
            break;
        case VolumeNames::single:
            name = stem + u".rar";
            break;
        }
        const QString path = folder + u'/' + name;
        // One failed write empties the result, though volumes written before it stay in the
        // folder.
        if (!write_file(path, set.volume_bytes(index)))
            return {};
        paths.append(path);
    }
    return paths;
}

bool write_tree(const QString &folder, const QList<FixtureFile> &files)
{
    for (const FixtureFile &file : files) {
        const QString path = folder + u'/' + QString::fromUtf8(file.name);
        if (!QDir().mkpath(QFileInfo(path).path()) || !write_file(path, file.data))
            return false;
    }
    return true;
}

QStringList make_7zz_set(const QString &source, const QString &archive, qint64 volume_size,
                         const QStringList &switches)
{
    // The -y switch answers any question from 7zz, which would otherwise wait for input nobody
    // gives.
    QStringList arguments{QStringLiteral("a"), QStringLiteral("-mx0"), QStringLiteral("-bd"),
                          QStringLiteral("-y")};
    if (archive.endsWith(u".zip"))
        arguments.append(QStringLiteral("-tzip"));
    if (volume_size > 0)
        arguments.append(QStringLiteral("-v%1b").arg(volume_size));
    arguments += switches;
    arguments += {archive, QStringLiteral(".")};
    QProcess archiver;
    // Packing "." from inside source keeps the stored names relative to it. 7zz would also resolve
    // a relative archive path there, while the checks below use the test's own folder, so archive
    // should be an absolute path.
    archiver.setWorkingDirectory(source);
    archiver.start(QStringLiteral("7zz"), arguments);
    if (!archiver.waitForFinished(60'000) || archiver.exitStatus() != QProcess::NormalExit ||
        archiver.exitCode() != 0)
        return {};
    if (volume_size == 0)
        return {archive};
    QStringList volumes;
    // Volumes are collected from ".001" up to the first number that does not exist. Volumes left
    // from an earlier, longer set of the same name would be counted too.
    for (int number = 1;; ++number) {
        const QString path = archive + QStringLiteral(".%1").arg(number, 3, 10, QLatin1Char('0'));
        if (!QFile::exists(path))
            return volumes;
        volumes.append(path);
    }
}

QStringList without_volume(QStringList volumes, qsizetype index)
{
    // The list is a copy, so the caller's own still names the removed volume. The index must be in
    // range.
    QFile::remove(volumes.takeAt(index));
    return volumes;
}

bool truncate_file(const QString &path, qint64 bytes_cut)
{
    QFile file(path);
    // Cutting 100 bytes from a file of 1000 leaves 900; bytes_cut must not exceed the file's size.
    return file.resize(file.size() - bytes_cut);
}

bool flip_byte(const QString &path, qint64 offset)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite) || !file.seek(offset))
        return false;
    char byte = 0;
    // Reading the byte moves the position on by one, so a second seek is needed to overwrite the
    // same byte. An offset at or past the end fails at the read.
    if (!file.getChar(&byte) || !file.seek(offset))
        return false;
    // Flipping the lowest bit changes any value, for example 0x41 to 0x40, and keeps the file's
    // size. A second flip restores the byte.
    return file.putChar(char(byte ^ 0x01));
}
