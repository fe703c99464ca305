/*
 * Builds RAR, 7z and zip sets on disk, damages some of them, and compares what check_archive_set
 * returns with what was written. Table-driven tests get their rows from the _data slot of the same
 * name, write the files into a new folder and hand the paths to check(). The result is either a
 * CheckedSet, whose data ranges are read back from the volumes and tested against their CRCs, or a
 * SetFault, whose text is compared with the expected reason. The slots share one temporary folder
 * and the sample tree that initTestCase() puts there for 7zz to pack.
 */
#include "install/archive_set.h"

#include "archive_fixtures.h"
#include "test_files.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

// Test data columns carry their values by meta type, so the enums used as column types are
// declared here.
Q_DECLARE_METATYPE(RarFormat)
Q_DECLARE_METATYPE(VolumeNames)

namespace {

// 65536 bytes, small enough that the sample files fill at least three volumes, which
// changed_data_byte_fails_its_range_crc() relies on.
constexpr qint64 small_volume = 64 * 1024;
// For checks that should run to their end; stop_ends_the_check() brings its own flag set to true.
const std::atomic_bool not_stopped = false;

// Takes the list by value, so the caller's order survives and can be compared with the order in
// CheckedSet::volumes.
std::variant<CheckedSet, SetFault> check(QStringList volumes)
{
    // The order given must not matter.
    std::reverse(volumes.begin(), volumes.end());
    return check_archive_set(volumes, not_stopped);
}

// An empty string stands for success, so a test can look at the reason without first asking which
// alternative the result holds.
QString reason_of(const std::variant<CheckedSet, SetFault> &result)
{
    const auto *fault = std::get_if<SetFault>(&result);
    return fault ? fault->reason : QString();
}

// Reads the bytes from the volume file itself, so the recorded offsets are under test too. A
// volume that cannot be opened or an offset that cannot be reached gives an empty array, and a
// range running past the end gives fewer bytes than asked for.
QByteArray range_bytes(const CheckedSet &set, const DataRange &range)
{
    QFile file(set.volumes.at(range.volume));
    if (!file.open(QIODevice::ReadOnly) || !file.seek(qint64(range.offset)))
        return {};
    return file.read(qint64(range.length));
}

std::uint32_t crc_of(const QByteArray &bytes)
{
    return crc32_update(0, bytes.constData(), std::size_t(bytes.size()));
}

// The first range whose recorded CRC does not hold, or -1; the whole file's
// CRC is checked as the last range.
int failing_range(const CheckedSet &set, const ExpectedEntry &entry)
{
    // Joins the ranges in order so the entry's own CRC can be tested over all of them. With three
    // ranges, 0 to 2 name a bad range, and 3 means that no single range failed but the whole did.
    QByteArray whole;
    for (qsizetype i = 0; i < entry.ranges.size(); ++i) {
        const QByteArray bytes = range_bytes(set, entry.ranges.at(i));
        // A range without a CRC is passed over here, so an error in it can only show in the
        // whole-file comparison below.
        if (entry.ranges.at(i).crc32 && *entry.ranges.at(i).crc32 != crc_of(bytes))
            return int(i);
        whole += bytes;
    }
    return entry.crc32 && *entry.crc32 != crc_of(whole) ? int(entry.ranges.size()) : -1;
}

} // namespace

// check_archive_set on sets written by the fixture writer and by 7zz: what a
// whole set yields for the unpacker, and the reason each broken set gives.
class TestArchiveSet final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Qt Test runs this slot first and skips the others if it fails, so they can count on the
        // folder and the tree.
        QVERIFY(folder.isValid());
        QVERIFY(write_tree(folder.filePath(QStringLiteral("tree")), sample_game_files()));
    }

    void whole_rar_sets_data()
    {
        // A volume size of 0 asks for one undivided archive; whole_rar_sets() expects several
        // volumes exactly when the size is above 0.
        QTest::addColumn<RarFormat>("format");
        QTest::addColumn<qint64>("volume_size");
        QTest::addColumn<VolumeNames>("names");

        QTest::addRow("RAR5, one archive") << RarFormat::rar5 << qint64(0) << VolumeNames::single;
        QTest::addRow("RAR5, volumes") << RarFormat::rar5 << small_volume << VolumeNames::parts;
        QTest::addRow("RAR5, old-style volume names")
            << RarFormat::rar5 << small_volume << VolumeNames::old_rar;
        QTest::addRow("RAR4, one archive") << RarFormat::rar4 << qint64(0) << VolumeNames::single;
        QTest::addRow("RAR4, volumes") << RarFormat::rar4 << small_volume << VolumeNames::parts;
        QTest::addRow("RAR4, old-style volume names")
            << RarFormat::rar4 << small_volume << VolumeNames::old_rar;
    }

    // Every entry in order, with its size, its data ranges in the volumes and
    // CRCs that hold for exactly those bytes.
    void whole_rar_sets()
    {
        QFETCH(RarFormat, format);
        QFETCH(qint64, volume_size);
        QFETCH(VolumeNames, names);

        const QList<FixtureFile> files = sample_game_files();
        const RarSet written(rar_entries(files),
                             {.format = format, .volume_size = std::uint64_t(volume_size)});
        const QStringList volumes = write_rar_volumes(written, fresh_folder(), QStringLiteral("Game"), names);
        QVERIFY(!volumes.isEmpty());
        // Makes sure the fixture really was split, or the volume rows would pass without testing a
        // split set.
        QCOMPARE(volumes.size() > 1, volume_size > 0);

        const auto result = check(volumes);
        QVERIFY2(std::holds_alternative<CheckedSet>(result), qPrintable(reason_of(result)));
        const CheckedSet &set = std::get<CheckedSet>(result);
        QCOMPARE(set.kind, format == RarFormat::rar5 ? ArchiveKind::rar5 : ArchiveKind::rar4);
        // check() handed the list over reversed, so equality here means the check put the volumes
        // back in order itself.
        QCOMPARE(set.volumes, volumes);
        // volume_bytes counts the files as they lie on disk, headers included, while
        // declared_total further down adds up only the sizes of the entries.
        qint64 on_disk = 0;
        for (const QString &volume : volumes)
            on_disk += QFileInfo(volume).size();
        QCOMPARE(set.volume_bytes, std::uint64_t(on_disk));

        // Names are compared as whole lists, so an entry that is lost, repeated or out of order
        // fails here, before the loop below looks entries up by name.
        QStringList expected_names;
        for (const RarEntry &entry : rar_entries(files))
            expected_names.append(QString::fromUtf8(entry.name));
        QStringList found_names;
        for (const ExpectedEntry &entry : set.entries)
            found_names.append(entry.name);
        QCOMPARE(found_names, expected_names);

        std::uint64_t total = 0;
        bool some_split = false;
        for (const ExpectedEntry &entry : set.entries) {
            // The sample list holds only files, so a name not found in it has to be marked as a
            // directory, which has no data to compare.
            const auto file = std::find_if(files.cbegin(), files.cend(), [&entry](const FixtureFile &f) {
                return f.name == entry.name.toUtf8();
            });
            QCOMPARE(entry.is_directory, file == files.cend());
            if (entry.is_directory)
                continue;
            QVERIFY(entry.stored);
            QCOMPARE(entry.size, std::uint64_t(file->data.size()));
            QByteArray joined;
            for (const DataRange &range : entry.ranges)
                joined += range_bytes(set, range);
            QCOMPARE(joined, file->data);
            QCOMPARE(entry.crc32, crc_of(file->data));
            // A split file has a CRC for each piece but the last, which only the whole file's CRC
            // covers. With three ranges the loop looks at 0 and 1 and last() is 2; with one range
            // the loop does nothing. last() needs a range to exist, so the test depends on every
            // sample file having at least one.
            for (qsizetype i = 0; i + 1 < entry.ranges.size(); ++i)
                QVERIFY(entry.ranges.at(i).crc32.has_value());
            QVERIFY(!entry.ranges.last().crc32.has_value());
            QCOMPARE(failing_range(set, entry), -1);
            some_split = some_split || entry.ranges.size() > 1;
            total += entry.size;
        }
        // Shows that the volume rows did contain a file cut across volumes; without it the loop
        // over the pieces could pass with nothing to look at.
        QCOMPARE(some_split, volume_size > 0);
        QCOMPARE(set.declared_total, total);
    }

    // A changed data byte is the unpacker's to find: the check passes, and
    // the CRC recorded for that stretch no longer holds.
    void changed_data_byte_fails_its_range_crc_data()
    {
        QTest::addColumn<RarFormat>("format");
        QTest::addRow("RAR5") << RarFormat::rar5;
        QTest::addRow("RAR4") << RarFormat::rar4;
    }

    void changed_data_byte_fails_its_range_crc()
    {
        QFETCH(RarFormat, format);
        const RarSet written(rar_entries(sample_game_files()),
                             {.format = format, .volume_size = small_volume});
        const QStringList volumes =
            write_rar_volumes(written, fresh_folder(), QStringLiteral("Game"), VolumeNames::parts);
        // With only two volumes, the piece in volume 1 could be the file's last, which carries no
        // CRC of its own to fail.
        QVERIFY(volumes.size() >= 3);
        // The middle volume holds nothing but a piece of the largest file.
        QVERIFY(flip_byte(volumes.at(1), small_volume / 2));

        // The flipped byte, at offset 32768, lies in stored data, so the headers are as they were
        // and the check has to accept the set.
        const auto result = check(volumes);
        QVERIFY2(std::holds_alternative<CheckedSet>(result), qPrintable(reason_of(result)));
        const CheckedSet &set = std::get<CheckedSet>(result);
        const auto game =
            std::find_if(set.entries.cbegin(), set.entries.cend(),
                         [](const ExpectedEntry &entry) { return entry.name == u"Game/game.bin"; });
        QVERIFY(game != set.entries.cend());
        // Piece 1 is the one in the changed volume, and a result of 1 from failing_range() also
        // shows that piece 0 still holds.
        QCOMPARE(game->ranges.at(1).volume, 1);
        QCOMPARE(failing_range(set, *game), 1);
    }

    void broken_rar_sets_data()
    {
        QTest::addColumn<RarFormat>("format");
        QTest::addColumn<QString>("breakage");
        QTest::addColumn<QString>("reason");

        const QString ends_early =
            QStringLiteral("the set ends early (its last volume says more volumes follow)");
        const QString password = QStringLiteral("password-protected archives are not supported");
        // Both formats get the same expected texts, so a reason must not depend on the RAR
        // version.
        for (const RarFormat format : {RarFormat::rar5, RarFormat::rar4}) {
            const char *name = format == RarFormat::rar5 ? "RAR5" : "RAR4";
            // The text in what is used twice: in the row's name, as in "RAR5, first volume
            // missing", and as the breakage that broken_rar_sets() compares against. The two
            // places must match to the letter, since a text that no branch knows leaves the set
            // whole.
            const auto row = [&](const char *what, const QString &reason) {
                QTest::addRow("%s, %s", name, what) << format << QString::fromLatin1(what) << reason;
            };
            // Reasons count volumes from 1 and the test body counts from 0, so dropping index 1
            // has to report volume 2, Game_part02.rar.
            row("volume missing in the middle",
                QStringLiteral("volume 2 of the set (Game_part02.rar) is missing"));
            row("first volume missing", QStringLiteral("volume 1 of the set (Game_part01.rar) is missing"));
            row("only the second volume", QStringLiteral("volume 1 of the set (Game_part01.rar) is missing"));
            row("last volume missing", ends_early);
            row("only the first volume", ends_early);
            row("last volume truncated",
                QStringLiteral("the archive is damaged in Game_part04.rar (the data of "
                               "Game/data/level1.pak runs past the end of the file)"));
            row("last volume cut after a header", ends_early);
            row("header byte changed", QStringLiteral("the archive is damaged in Game_part02.rar (a header's "
                                                      "checksum does not match at byte "));
            row("volumes of two sets", QStringLiteral("the parts do not form one archive set ("));
            row("encrypted headers", password);
            row("encrypted entry", password);
        }
    }

    void broken_rar_sets()
    {
        QFETCH(RarFormat, format);
        QFETCH(QString, breakage);
        QFETCH(QString, reason);

        // Encryption has to be chosen before the set is written; the other breakages are done to
        // the finished files further down.
        QList<RarEntry> entries = rar_entries(sample_game_files());
        RarOptions options{.format = format, .volume_size = 128 * 1024};
        if (breakage == u"encrypted headers")
            options.encrypted_headers = true;
        if (breakage == u"encrypted entry")
            entries.last().encrypted = true;
        const RarSet written(entries, options);
        // The rows name Game_part04.rar as the last volume and the body drops index 3 for it, so
        // the sample files must fill exactly four volumes of 131072 bytes.
        QCOMPARE(written.volume_count(), 4);
        const QString where = fresh_folder();
        QStringList volumes = write_rar_volumes(written, where, QStringLiteral("Game"), VolumeNames::parts);

        // Cut to 100 bytes, the last volume keeps a header whose data is gone. Cut to 8 or 7
        // bytes, it keeps just the RAR5 or RAR4 signature, which has to read as a set that ends
        // early and not as damage. The byte changed at 12 or 10 lies past that signature, in the
        // headers. The two volumes named Other hold the same bytes as their Game counterparts, so
        // only the names tell the sets apart.
        if (breakage == u"volume missing in the middle")
            volumes = without_volume(volumes, 1);
        else if (breakage == u"first volume missing")
            volumes = without_volume(volumes, 0);
        else if (breakage == u"last volume missing")
            volumes = without_volume(volumes, 3);
        else if (breakage == u"only the second volume")
            volumes = {volumes.at(1)};
        else if (breakage == u"only the first volume")
            volumes = volumes.first(1);
        else if (breakage == u"last volume truncated")
            QVERIFY(truncate_file(volumes.last(), 100));
        else if (breakage == u"last volume cut after a header")
            QVERIFY(truncate_file(volumes.last(), format == RarFormat::rar5 ? 8 : 7));
        else if (breakage == u"header byte changed")
            QVERIFY(flip_byte(volumes.at(1), format == RarFormat::rar5 ? 12 : 10));
        else if (breakage == u"volumes of two sets")
            volumes.append(
                write_rar_volumes(written, where, QStringLiteral("Other"), VolumeNames::parts).first(2));

        // Only the beginning is compared, so a row can leave out details such as the byte offset
        // of a bad header.
        QVERIFY2(reason_of(check(volumes)).startsWith(reason), qPrintable(reason_of(check(volumes))));
    }

    void seven_zip_and_zip_sets_data()
    {
        QTest::addColumn<QString>("archive");
        QTest::addColumn<qint64>("volume_size");
        // The index of the volume to remove: -1 removes none, and 100 stands for the last one,
        // because the test lowers it to the highest index there is.
        QTest::addColumn<int>("dropped");
        QTest::addColumn<QStringList>("switches");
        QTest::addColumn<QString>("reason");

        const QStringList none;
        // The -p switch makes 7zz encrypt with a password. One 7z row adds -mhe=on, which encrypts
        // the headers as well, so that not even the list of files can be read.
        const QStringList password{QStringLiteral("-psecret")};
        const QString refused = QStringLiteral("password-protected archives are not supported");
        const QString seven_zip = QStringLiteral("game.7z");
        const QString zip = QStringLiteral("game.zip");
        QTest::addRow("7z, one archive") << seven_zip << qint64(0) << -1 << none << QString();
        QTest::addRow("7z, volumes") << seven_zip << small_volume << -1 << none << QString();
        QTest::addRow("zip, one archive") << zip << qint64(0) << -1 << none << QString();
        QTest::addRow("zip, volumes") << zip << small_volume << -1 << none << QString();
        QTest::addRow("7z, middle volume missing")
            << seven_zip << small_volume << 1 << none
            << QStringLiteral("volume 2 of the set (game.7z.002) is missing");
        // A 7z archive starts with a header that says where its end header lies, so a missing tail
        // can be recognised from the volumes that are left.
        QTest::addRow("7z, last volume missing")
            << seven_zip << small_volume << 100 << none << QStringLiteral("the set ends early (");
        QTest::addRow("zip, first volume missing")
            << zip << small_volume << 0 << none
            << QStringLiteral("volume 1 of the set (game.zip.001) is missing");
        // A zip archive keeps its directory at the end, so it is lost with the last volume, and
        // the expected reason is damage instead of an early end.
        QTest::addRow("zip, last volume missing")
            << zip << small_volume << 100 << none
            << QStringLiteral("the archive is damaged in game.zip.001 (");
        QTest::addRow("7z, encrypted entries") << seven_zip << qint64(0) << -1 << password << refused;
        QTest::addRow("7z, encrypted headers")
            << seven_zip << qint64(0) << -1 << (password + QStringList{QStringLiteral("-mhe=on")}) << refused;
        QTest::addRow("zip, encrypted entries") << zip << qint64(0) << -1 << password << refused;
    }

    void seven_zip_and_zip_sets()
    {
        QFETCH(QString, archive);
        QFETCH(qint64, volume_size);
        QFETCH(int, dropped);
        QFETCH(QStringList, switches);
        QFETCH(QString, reason);

        // These sets are packed by 7zz from the tree on disk, so the rows need that program where
        // the tests run.
        QStringList volumes = make_7zz_set(folder.filePath(QStringLiteral("tree")),
                                           fresh_folder() + u'/' + archive, volume_size, switches);
        QVERIFY2(!volumes.isEmpty(), "7zz made no archive");
        QCOMPARE(volumes.size() > 1, volume_size > 0);
        // With five volumes, 100 becomes 4 and 1 stays 1. The template argument is spelled out
        // because dropped is an int and size() a qsizetype, and std::min cannot deduce one type
        // from both.
        if (dropped >= 0)
            volumes = without_volume(volumes, std::min<qsizetype>(dropped, volumes.size() - 1));

        const auto result = check(volumes);
        QVERIFY2(reason_of(result).startsWith(reason), qPrintable(reason_of(result)));
        // Rows with a reason end here, since their result holds no CheckedSet for std::get to
        // take.
        if (!reason.isEmpty())
            return;
        const CheckedSet &set = std::get<CheckedSet>(result);
        QCOMPARE(set.kind, archive.endsWith(u".7z") ? ArchiveKind::seven_zip : ArchiveKind::zip);
        QCOMPARE(set.volumes, volumes);
        // The declared total is the unpacked size, so it has to be the same for 7z and zip, split
        // or not, however well the data was compressed.
        std::uint64_t total = 0;
        for (const FixtureFile &file : sample_game_files())
            total += std::uint64_t(file.data.size());
        QCOMPARE(set.declared_total, total);
    }

    // Not archives by their first bytes, whatever their names say.
    void not_archives_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addRow("text") << QByteArray("just some text, not an archive");
        QTest::addRow("empty file") << QByteArray();
        // Both RAR signatures begin with these six bytes and differ only after them, so they are
        // not enough to settle the kind.
        QTest::addRow("signature cut short") << QByteArray("Rar!\x1a\x07", 6);
        QTest::addRow("an HTML error page") << QByteArray("<html><body>File not found</body></html>");
    }

    void not_archives()
    {
        QFETCH(QByteArray, bytes);
        const QString path = fresh_folder() + u"/Game_part01.rar";
        QVERIFY(write_file(path, bytes));
        QVERIFY(!archive_kind(path));
        QCOMPARE(reason_of(check({path})),
                 QStringLiteral("Game_part01.rar is not an archive this installer can read"));

        // A later volume replaced by the same bytes, as a host's error page
        // saved under the part's name would be.
        const RarSet written(rar_entries(sample_game_files()),
                             {.format = RarFormat::rar5, .volume_size = small_volume});
        const QStringList volumes =
            write_rar_volumes(written, fresh_folder(), QStringLiteral("Game"), VolumeNames::parts);
        // The volumes around it stay whole, so the reason has to name the replaced one and not the
        // first part.
        QVERIFY(write_file(volumes.at(1), bytes));
        QCOMPARE(reason_of(check(volumes)),
                 QStringLiteral("Game_part02.rar is not an archive this installer can read"));
    }

    // Sets that are whole for the check; what is unsafe or too large in them is
    // the unpacker's to refuse, from what the check hands on.
    void unusual_entries_data()
    {
        QTest::addColumn<RarFormat>("format");
        QTest::addRow("RAR5") << RarFormat::rar5;
        QTest::addRow("RAR4") << RarFormat::rar4;
    }

    void unusual_entries()
    {
        QFETCH(RarFormat, format);
        constexpr std::uint64_t terabyte = 1ULL << 40;
        QList<RarEntry> entries{
            rar_file("../outside.txt", "escape"),
            rar_file("/etc/absolute.txt", "absolute"),
            rar_link("Game/link", RarEntry::Type::symlink, "../../outside"),
            rar_file(QByteArray("Game/bad \xff\xfe name.txt"), "invalid UTF-8"),
            rar_file("Game/huge.bin", "small"),
        };
        // Has to come before the hard link is appended, while last() is still Game/huge.bin. The
        // entry declares 1099511627776 bytes but holds only the five of "small".
        entries.last().declared_size = terabyte;
        if (format == RarFormat::rar5)
            entries.append(rar_link("Game/hard", RarEntry::Type::hardlink, "Game/huge.bin"));
        const RarSet written(entries, {.format = format, .volume_size = 0});
        const QStringList volumes =
            write_rar_volumes(written, fresh_folder(), QStringLiteral("Game"), VolumeNames::single);

        const auto result = check(volumes);
        QVERIFY2(std::holds_alternative<CheckedSet>(result), qPrintable(reason_of(result)));
        const CheckedSet &set = std::get<CheckedSet>(result);
        QCOMPARE(set.entries.size(), entries.size());
        QCOMPARE(set.entries.at(0).name, QStringLiteral("../outside.txt"));
        QCOMPARE(set.entries.at(1).name, QStringLiteral("/etc/absolute.txt"));
        // The bytes that follow this prefix are not valid UTF-8, so only the part with a certain
        // decoding is compared.
        QVERIFY(set.entries.at(3).name.startsWith(u"Game/bad "));
        QCOMPARE(set.entries.at(4).size, terabyte);
        // Strictly more than the huge entry alone, since the 6, 8 and 13 bytes of the other files
        // count too.
        QVERIFY(set.declared_total > terabyte);
    }

    void ten_thousand_tiny_files()
    {
        // The contents come to only 38890 bytes (10 files of one digit, 90 of two, 900 of three
        // and 9000 of four), far less than one volume of 262144, so it is the headers that make
        // the set split.
        QList<RarEntry> entries;
        for (int i = 0; i < 10'000; ++i)
            entries.append(
                rar_file(QStringLiteral("Game/files/%1.txt").arg(i).toUtf8(), QByteArray::number(i)));
        const RarSet written(entries, {.format = RarFormat::rar5, .volume_size = 256 * 1024});
        const QStringList volumes =
            write_rar_volumes(written, fresh_folder(), QStringLiteral("Tiny"), VolumeNames::parts);
        QVERIFY(volumes.size() > 1);

        const auto result = check(volumes);
        QVERIFY2(std::holds_alternative<CheckedSet>(result), qPrintable(reason_of(result)));
        const CheckedSet &set = std::get<CheckedSet>(result);
        QCOMPARE(set.entries.size(), 10'000);
        QCOMPARE(set.entries.last().name, QStringLiteral("Game/files/9999.txt"));
        // The last file holds its own index as text, so its name and CRC together show that the
        // walk got to the final entry with the right data.
        QCOMPARE(set.entries.last().crc32, crc_of("9999"));
    }

    void stop_ends_the_check()
    {
        const RarSet written(rar_entries(sample_game_files()),
                             {.format = RarFormat::rar5, .volume_size = small_volume});
        const QStringList volumes =
            write_rar_volumes(written, fresh_folder(), QStringLiteral("Game"), VolumeNames::parts);
        // Already set before the call, so the outcome does not hang on timing. check() is no use
        // here, since it passes not_stopped.
        const std::atomic_bool stopped = true;
        QCOMPARE(reason_of(check_archive_set(volumes, stopped)), QStringLiteral("the install was stopped"));
    }

    // Random bytes after a valid start never crash the walk nor pass as a set.
    void hostile_bytes_after_the_signature()
    {
        const RarSet written(rar_entries(sample_game_files()), {.format = RarFormat::rar5});
        const QByteArray good = written.volume_bytes(0);
        const QString path = fresh_folder() + u"/Game.rar";
        // A fixed seed gives the same 300 inputs on each run, so a failing round can be repeated.
        QRandomGenerator random(7);
        for (int round = 0; round < 300; ++round) {
            // Keeps 8 to 207 bytes of a good archive and adds 64 random ones. The minimum of 8
            // leaves the RAR5 signature whole, so the file is taken for an archive and the walk
            // gets to the random part.
            QByteArray bytes = good.first(8 + random.bounded(200));
            for (int i = 0; i < 64; ++i)
                bytes.append(char(random.bounded(256)));
            QVERIFY(write_file(path, bytes));
            QVERIFY(!reason_of(check({path})).isEmpty());
        }
    }

private:
    QString fresh_folder()
    {
        // Folders are named 1, 2 and so on, next to the sample tree, so the volumes of one row
        // cannot join the set of another.
        const QString path = folder.filePath(QString::number(++folders_made));
        QDir().mkpath(path);
        return path;
    }

    QTemporaryDir folder;
    int folders_made = 0;
};

// No test here opens a window, so a main without a GUI is enough. The .moc include has to follow
// because the Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(TestArchiveSet)
#include "tst_archive_set.moc"
