/*
 * Writes RAR sets with the fixture writer into a temporary folder, then unpacks them through
 * libarchive's C API and compares names, types, contents and link targets with what was put in.
 * Both tests are driven by data tables and go through read_with_libarchive, which returns either
 * the whole list of entries or one error text. The tests check which of the two they hold before
 * they take the list, and compare sizes before they index it. The folder is shared by all rows, so
 * each row writes under a name of its own.
 */
#include "archive_fixtures.h"
#include "test_files.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <vector>

Q_DECLARE_METATYPE(RarFormat)

namespace {

// What is kept of one archive member after the reader moves on. The type holds an AE_IF* value,
// and the link fields stay empty unless libarchive reports a target of that kind.
struct ReadEntry {
    QByteArray name;
    int type = 0;
    QByteArray data;
    QByteArray link;
    QByteArray hard_link;
};

using ArchivePointer = std::unique_ptr<archive, decltype(&archive_read_free)>;

// Every entry of the set as libarchive reads it through the volumes in order;
// an error message instead when it fails.
std::variant<QList<ReadEntry>, QString> read_with_libarchive(const QStringList &volumes)
{
    // The deleter frees the reader on each return below, including the early ones that hand back
    // an error; the message is copied into the QString before that happens.
    ArchivePointer reader(archive_read_new(), &archive_read_free);
    archive_read_support_format_rar(reader.get());
    archive_read_support_format_rar5(reader.get());
    std::vector<QByteArray> names;
    for (const QString &volume : volumes)
        names.push_back(QFile::encodeName(volume));
    // These pointers borrow the bytes held in names, so names must be complete before this loop
    // and outlive the open call.
    std::vector<const char *> pointers;
    for (const QByteArray &name : names)
        pointers.push_back(name.constData());
    // The call takes no count: a null pointer marks the end of the list.
    pointers.push_back(nullptr);
    if (archive_read_open_filenames(reader.get(), pointers.data(), 64 * 1024) != ARCHIVE_OK)
        return QString::fromUtf8(archive_error_string(reader.get()));

    QList<ReadEntry> entries;
    archive_entry *header = nullptr;
    int status = ARCHIVE_OK;
    // The status outlives the loop because two things end it: ARCHIVE_EOF after the last entry, or
    // a failure. A mere warning also ends it and is reported as an error below.
    while ((status = archive_read_next_header(reader.get(), &header)) == ARCHIVE_OK) {
        ReadEntry entry;
        entry.name = archive_entry_pathname(header);
        entry.type = int(archive_entry_filetype(header));
        if (const char *link = archive_entry_symlink(header))
            entry.link = link;
        if (const char *link = archive_entry_hardlink(header))
            entry.hard_link = link;
        // libarchive refuses to read data from a directory.
        if (entry.type == AE_IFDIR) {
            entries.append(entry);
            continue;
        }
        char buffer[16 * 1024];
        la_ssize_t got = 0;
        // Zero ends the entry's data and a negative count is an error, so a damaged member fails
        // the read instead of passing as a short one.
        while ((got = archive_read_data(reader.get(), buffer, sizeof buffer)) > 0)
            entry.data.append(buffer, got);
        if (got < 0)
            return QString::fromUtf8(archive_error_string(reader.get()));
        entries.append(entry);
    }
    if (status != ARCHIVE_EOF)
        return QString::fromUtf8(archive_error_string(reader.get()));
    return entries;
}

QString error_of(const std::variant<QList<ReadEntry>, QString> &read)
{
    const auto *error = std::get_if<QString>(&read);
    return error ? *error : QString();
}

} // namespace

// The fixture writer's sets, read back by libarchive, the reader the install
// unpacks with: the tests built on them mean what they say only if a real
// reader takes them as written.
class TestRarWriter final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(folder.isValid()); }

    void sets_read_back_data()
    {
        QTest::addColumn<RarFormat>("format");
        // Zero stands for a set that isn't split; it also selects the single file naming in the
        // test.
        QTest::addColumn<qint64>("volume_size");

        QTest::addRow("RAR5, one archive") << RarFormat::rar5 << qint64(0);
        QTest::addRow("RAR5, volumes") << RarFormat::rar5 << qint64(64 * 1024);
        // libarchive's RAR5 reader looks 512 bytes ahead for the next
        // volume's signature: a set whose last volume is shorter fails there.
        QTest::addRow("RAR5, a hundred small volumes") << RarFormat::rar5 << qint64(4096);
        QTest::addRow("RAR4, one archive") << RarFormat::rar4 << qint64(0);
        QTest::addRow("RAR4, volumes") << RarFormat::rar4 << qint64(64 * 1024);
    }

    void sets_read_back()
    {
        QFETCH(RarFormat, format);
        QFETCH(qint64, volume_size);

        const QList<FixtureFile> files = sample_game_files();
        const RarSet written(rar_entries(files),
                             {.format = format, .volume_size = std::uint64_t(volume_size)});
        // The counter gives each row a fresh directory, so volumes of an earlier row can't mix
        // with this one's.
        const QString where = folder.filePath(QString::number(++sets_made));
        QVERIFY(QDir().mkpath(where));
        const QStringList volumes =
            write_rar_volumes(written, where, QStringLiteral("Game"),
                              volume_size > 0 ? VolumeNames::parts : VolumeNames::single);

        const auto read = read_with_libarchive(volumes);
        QVERIFY2(std::holds_alternative<QList<ReadEntry>>(read), qPrintable(error_of(read)));
        const QList<ReadEntry> &entries = std::get<QList<ReadEntry>>(read);
        const QList<RarEntry> expected = rar_entries(files);
        // Has to come before the loop, which indexes both lists with the same i.
        QCOMPARE(entries.size(), expected.size());
        for (qsizetype i = 0; i < entries.size(); ++i) {
            QCOMPARE(entries.at(i).name, expected.at(i).name);
            const bool directory = expected.at(i).type == RarEntry::Type::directory;
            QCOMPARE(entries.at(i).type, directory ? AE_IFDIR : AE_IFREG);
            if (!directory) {
                // Looked up by name, not by index, because the expected list also holds
                // directories.
                const auto file = std::find_if(files.cbegin(), files.cend(), [&](const FixtureFile &f) {
                    return f.name == expected.at(i).name;
                });
                QCOMPARE(entries.at(i).data, file->data);
            }
        }
    }

    void links_read_back_data()
    {
        QTest::addColumn<RarFormat>("format");
        QTest::addRow("RAR5") << RarFormat::rar5;
        QTest::addRow("RAR4") << RarFormat::rar4;
    }

    void links_read_back()
    {
        QFETCH(RarFormat, format);
        QList<RarEntry> entries{rar_file("Game/target.txt", "pointed at"),
                                rar_link("Game/up", RarEntry::Type::symlink, "../../outside")};
        // Only the RAR5 set gets a hard link, so three entries are expected there and two for
        // RAR4; index 2 is read below under the same condition.
        if (format == RarFormat::rar5)
            entries.append(rar_link("Game/hard", RarEntry::Type::hardlink, "Game/target.txt"));
        const RarSet written(entries, {.format = format});
        // The format's number keeps the two rows from writing to the same file.
        const QString path = folder.filePath(QStringLiteral("links%1.rar").arg(int(format)));
        QVERIFY(write_file(path, written.volume_bytes(0)));

        const auto read = read_with_libarchive({path});
        QVERIFY2(std::holds_alternative<QList<ReadEntry>>(read), qPrintable(error_of(read)));
        const QList<ReadEntry> &got = std::get<QList<ReadEntry>>(read);
        QCOMPARE(got.size(), entries.size());
        QCOMPARE(got.at(1).type, AE_IFLNK);
        QCOMPARE(got.at(1).link, QByteArray("../../outside"));
        if (format == RarFormat::rar5)
            QCOMPARE(got.at(2).hard_link, QByteArray("Game/target.txt"));
    }

private:
    QTemporaryDir folder;
    int sets_made = 0;
};

QTEST_GUILESS_MAIN(TestRarWriter)
#include "tst_rar_writer.moc"
