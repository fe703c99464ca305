/*
 * Runs complete installs against real archives and checks the final message, the installed bytes
 * and what stays in the download folder. Fixtures come from the bsdtar and 7zz tools or from the
 * RAR writer in the fixture helpers, so RAR cases need no outside archiver. A test makes volumes
 * in a download folder that is new for each data row, wraps their paths in an InstallRequest and
 * hands it to run_install, which drives an InstallThread until it reports an outcome. The source
 * game is made once, before the first test, and shared by the later ones.
 */
#include "archive_fixtures.h"
#include "install/folder_tree.h"
#include "install/install_plan.h"
#include "install/install_thread.h"
#include "install/unpacker.h"
#include "test_files.h"

#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Serves as the base name of the archives and, through install_target, picks the folder installed
// into. Its space makes the paths built from it test that names pass through the tools and the
// installer unsplit.
const QString game = QStringLiteral("Starward Drift");

// Runs a tool that makes a fixture; false when it failed.
bool run_tool(const QString &program, const QStringList &arguments, const QString &folder)
{
    // Arguments go to the program as a list, with no shell between, so the space in the game's
    // name and the commas in bsdtar's -s rules need no quoting.
    QProcess process;
    process.setWorkingDirectory(folder);
    // Joins error output to standard output, so the readAll() in the warning below shows what the
    // tool complained about.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // waitForFinished is also false when the program could not start, so a missing tool and one
    // that runs past 60 seconds both end here. In the second case the QProcess destructor kills
    // the tool.
    if (!process.waitForFinished(60'000) || process.exitCode() != 0) {
        qWarning().noquote() << program << arguments.join(u' ') << process.readAll();
        return false;
    }
    return true;
}

// A small game: a few files in folders, one of them large enough to span volumes.
void make_game(const QString &folder)
{
    // Makes the parent folders of the files below too, since mkpath creates each missing level.
    QDir().mkpath(folder + u"/data/levels");
    // The three files hold 300,000 + 13 + 5,000 = 305,013 bytes, which installs_each_kind expects
    // to see reported as 297.9 KB. A change of size here must be carried over to that message. The
    // pattern with seed 1 is also what the tests search for to find this file inside a zip.
    write_file(folder + u"/game.bin", pattern(300'000, 1));
    write_file(folder + u"/data/config.ini", "fullscreen=1\n");
    write_file(folder + u"/data/levels/one.map", pattern(5'000, 2));
}

// Every file below folder with its bytes, by path relative to it.
QMap<QString, QByteArray> tree(const QString &folder)
{
    // Keyed by relative path, so trees with different roots compare equal when their files do.
    // Folders are not entered, so an extra empty folder does not show up in a comparison.
    QMap<QString, QByteArray> files;
    // Hidden and System widen the listing to dot files and special files, so that unexpected ones
    // also make a comparison fail.
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(QDir(folder).relativeFilePath(path), read_file(path));
    }
    return files;
}

// Describes volumes as parts in the order given and creates nothing on disk, so a caller may pass
// paths of files that do not exist.
InstallParts parts_of(const QStringList &paths)
{
    InstallParts parts;
    for (const QString &path : paths) {
        InstallPart part;
        // The size is read before the append, so numbering starts at 1: three paths become parts
        // 1, 2 and 3. The error messages the tests expect use these numbers.
        part.number = parts.size() + 1;
        part.file_name = QFileInfo(path).fileName();
        part.final_path = path;
        // A fixed tag keeps this name predictable: refuses_broken_sets calls parts_of again to
        // learn the same path, once to create the partial file and once to leave it out of its
        // final check.
        part.partial_path = path + u".1a2b3c4d.part";
        parts.append(part);
    }
    return parts;
}

// What one run gave: the two arguments of the finished signal, and the progress messages in the
// order they arrived.
struct Outcome {
    bool success = false;
    QString message;
    QStringList reports;
};

// Runs one install to its end while keeping the event loop of the test's thread going. With
// stop_at_first_entry it asks for a stop from inside the progress handler, at the first report of
// an entry being installed.
Outcome run_install(const InstallRequest &request, bool stop_at_first_entry = false)
{
    InstallThread thread(request);
    // The spy is connected before start(), so that even an install that fails at once cannot
    // finish unseen.
    QSignalSpy finished(&thread, &InstallThread::finished);
    Outcome outcome;
    // The context object lives in the test's thread, so a report emitted by the worker is queued
    // and the lambda runs here. That lets it change outcome without a lock.
    QObject::connect(&thread, &InstallThread::progress, &thread,
                     [&](const QString &message, int, qint64, qint64) {
                         outcome.reports.append(message);
                         if (stop_at_first_entry && message.startsWith(u"Installing: "))
                             thread.stop_now();
                     });
    thread.start();
    // Waits by processing events, which is what lets the queued reports and the stop request
    // through. A plain thread.wait() at this point would hold them back until the install was
    // over.
    if (!QTest::qWaitFor([&] { return !finished.isEmpty(); }, 120'000))
        return {false, QStringLiteral("no outcome"), {}};
    // The signal can arrive before the worker has fully returned, and a QThread must not be
    // destroyed while it still runs.
    thread.wait();
    // Delivers events that are still queued once the worker has ended, so they are handled before
    // outcome is returned.
    QCoreApplication::processEvents();
    outcome.success = finished.first().at(0).toBool();
    outcome.message = finished.first().at(1).toString();
    return outcome;
}

} // namespace

// Qt Test runs the private slots in the order they are declared: initTestCase once, then init and
// cleanup around each data row.
class TestInstallThread : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    // Qt Test pairs a test with its rows by name, so a slot and its _data slot must be renamed
    // together.
    void installs_each_kind_data();
    void installs_each_kind();
    void refuses_broken_sets_data();
    void refuses_broken_sets();
    void rar_sets_data();
    void rar_sets();
    void stop_leaves_nothing();
    void replace_keeps_the_old_game_until_the_new_one_is_whole();
    void sweeps_stale_installs_of_the_game_only();
    void optional_parts_join_the_same_folder();
    void shown_names_data();
    void shown_names();

private:
    // A set made in the download folder from the game in source; its volumes in order.
    QStringList make_set(const QString &kind, const QString &source);
    QString folder() const { return download->path(); }
    QString target() const { return install_target(folder(), game); }
    // Gives a request that neither replaces an existing game nor deletes the archives. Tests that
    // want either set the flag on the copy they get back.
    InstallRequest request_for(const QStringList &volumes) const
    {
        return {game, folder(), parts_of(volumes), false, false};
    }

    // Held by pointer so that init can swap in a new folder for each row. The sources folder below
    // lives as long as the test object, so tests must leave the game in it unchanged.
    std::unique_ptr<QTemporaryDir> download;
    QTemporaryDir sources;
};

// A skip or a failure here keeps the other tests from running, since most of them build their
// fixtures with these two tools.
void TestInstallThread::initTestCase()
{
    if (QStandardPaths::findExecutable(QStringLiteral("bsdtar")).isEmpty() ||
        QStandardPaths::findExecutable(QStringLiteral("7zz")).isEmpty())
        QSKIP("bsdtar and 7zz make the fixtures (packages libarchive-tools and 7zip)");
    QVERIFY(sources.isValid());
    make_game(sources.filePath(QStringLiteral("game")));
}

// Assigning the new folder destroys the previous one, and QTemporaryDir removes its contents with
// it, so no row sees the archives of an earlier row.
void TestInstallThread::init()
{
    download = std::make_unique<QTemporaryDir>();
    QVERIFY(download->isValid());
}

// Runs after each row, while download still points to that row's folder, so target() names the
// game that was just installed.
void TestInstallThread::cleanup()
{
    // QDir cannot remove a name that is not UTF-8.
    remove_tree(AT_FDCWD, QFile::encodeName(target()));
}

// Returns an empty list when the tool fails. The volumes land in the download folder, while the
// tool runs inside source so that entry names are relative to it.
QStringList TestInstallThread::make_set(const QString &kind, const QString &source)
{
    const QString base = folder() + u'/' + game;
    if (kind == u"zip") {
        // Stored without compression, so the bytes of game.bin appear unchanged in the zip. The
        // tests that flip a byte find their place by searching for them. Archiving "." is also why
        // error messages name the entry ./game.bin.
        if (!run_tool(QStringLiteral("bsdtar"),
                      {"--format", "zip", "--options", "zip:compression=store", "-cf", base + u".zip", "."},
                      source))
            return {};
        return {base + u".zip"};
    }
    // The 305,013 bytes are stored, not compressed, so volumes of 100k (102,400 bytes) come to
    // three. With 100m the same game fits in one volume, which still gets the .001 ending.
    const QString volume_size = kind == u"7z split" ? QStringLiteral("-v100k") : QStringLiteral("-v100m");
    if (!run_tool(QStringLiteral("7zz"), {"a", "-bd", "-mx0", volume_size, base + u".7z", "."}, source))
        return {};
    QStringList volumes;
    // The volume numbers are padded with zeros, so sorting by name gives the volume order that
    // parts_of relies on.
    for (const QString &name : QDir(folder()).entryList({game + u".7z.*"}, QDir::Files, QDir::Name))
        volumes.append(folder() + u'/' + name);
    return volumes;
}

void TestInstallThread::installs_each_kind_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addRow("zip") << "zip";
    QTest::addRow("7z, one volume") << "7z";
    QTest::addRow("7z, split in volumes") << "7z split";
}

void TestInstallThread::installs_each_kind()
{
    QFETCH(QString, kind);
    const QString source = sources.filePath(QStringLiteral("game"));
    const QStringList volumes = make_set(kind, source);
    QVERIFY(!volumes.isEmpty());
    // Makes sure the row tests a real middle volume, not just a first and a last one.
    if (kind == u"7z split")
        QVERIFY(volumes.size() > 2);

    const Outcome outcome = run_install(request_for(volumes));
    QVERIFY2(outcome.success, qPrintable(outcome.message));
    QCOMPARE(outcome.message, u"Installed " + game + u" into " + target() + u": 3 files, 297.9 KB.");
    QCOMPARE(tree(target()), tree(source));
    QVERIFY(std::ranges::any_of(outcome.reports,
                                [](const QString &report) { return report.startsWith(u"Installing: "); }));
    // Only the game's folder is new; the archives stay.
    QCOMPARE(QDir(folder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size(),
             volumes.size() + 1);
}

void TestInstallThread::refuses_broken_sets_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("breakage");
    // Only the start of the message after "Install error: " is compared, so a reason may break off
    // where the rest depends on the machine or the library, as "(ZIP bad CRC" does.
    QTest::addColumn<QString>("reason");

    QTest::addRow("a part left partial") << "7z split"
                                         << "partial beside part 2"
                                         << "part 2 (" + game + ".7z.002) is missing or not complete";
    QTest::addRow("a part that is no archive")
        << "zip"
        << "text" << game + ".zip is not an archive this installer can read";
    QTest::addRow("a byte changed in a stored entry") << "zip"
                                                      << "flip a byte"
                                                      << "the archive is damaged in ./game.bin (ZIP bad CRC";
    QTest::addRow("cut short") << "7z"
                               << "truncate"
                               << "the set ends early";
    QTest::addRow("encrypted") << "encrypted zip"
                               << ""
                               << "password-protected archives are not supported";
    // Left open at the bracket: the source path is known only at run time, so refuses_broken_sets
    // adds it to the reason.
    QTest::addRow("absolute path") << "zip /abs"
                                   << ""
                                   << "an entry would land outside the game's folder (";
    QTest::addRow("dot-dot") << "zip ../"
                             << ""
                             << "an entry would land outside the game's folder (../../evil)";
    QTest::addRow("link out of the folder") << "zip link out"
                                            << ""
                                            << "an entry would land outside the game's folder (out)";
    QTest::addRow("link climbing after a name") << "zip link dot"
                                                << ""
                                                << "an entry would land outside the game's folder (up)";
    QTest::addRow("write through a link") << "zip through link"
                                          << ""
                                          << "an entry would land outside the game's folder (inside/evil)";
    QTest::addRow("named pipe") << "7z fifo"
                                << ""
                                << "an entry would land outside the game's folder (pipe)";
}

// Works in three steps: kind chooses how the set is built, breakage then damages the files, and
// the install must fail with the given reason and leave nothing behind.
void TestInstallThread::refuses_broken_sets()
{
    QFETCH(QString, kind);
    QFETCH(QString, breakage);
    QFETCH(QString, reason);

    const QString source = sources.filePath(QStringLiteral("game"));
    QTemporaryDir odd;
    QStringList volumes;
    const QString zip = folder() + u'/' + game + u".zip";
    if (kind == u"encrypted zip") {
        QVERIFY(run_tool("bsdtar",
                         {"--format", "zip", "--options", "zip:encryption=zipcrypt", "--passphrase", "secret",
                          "-cf", zip, "."},
                         source));
        volumes = {zip};
    } else if (kind == u"zip /abs") {
        // bsdtar strips the leading slash from names unless -P is given, and the entry would then
        // be an ordinary relative one.
        QVERIFY(run_tool("bsdtar", {"--format", "zip", "-cf", zip, "-P", source + u"/game.bin"}, source));
        volumes = {zip};
        reason += source + u"/game.bin)";
    } else if (kind == u"zip ../") {
        // The -s rule renames game.bin to ../../evil while it is archived, and -P keeps the
        // dot-dot parts in the name.
        QVERIFY(run_tool("bsdtar",
                         {"--format", "zip", "-cf", zip, "-P", "-s", ",^game.bin$,../../evil,", "game.bin"},
                         source));
        volumes = {zip};
    } else if (kind.startsWith(u"zip link") || kind == u"zip through link") {
        const QString links = odd.path();
        QDir().mkpath(links + u"/real");
        write_file(links + u"/evil", "x");
        QStringList arguments{"--format", "zip", "-cf", zip};
        if (kind == u"zip link out") {
            QVERIFY(::symlink("/etc", QFile::encodeName(links + u"/out").constData()) == 0);
            arguments << "out";
        } else if (kind == u"zip link dot") {
            // "up" resolves through "here" to the parent of the folder.
            QVERIFY(::symlink(".", QFile::encodeName(links + u"/here").constData()) == 0);
            // Judged by its text alone, here/../x would come down to x inside the folder. Followed
            // on disk, "here" is the folder itself and the ".." after it steps out, so a check
            // that only tidies the text would let it pass.
            QVERIFY(::symlink("here/../x", QFile::encodeName(links + u"/up").constData()) == 0);
            arguments << "here"
                      << "up";
        } else {
            // This link stays inside the folder, so the link alone is no ground for refusal. The
            // file evil, renamed to inside/evil, would be written through it, and that is the
            // entry the expected message names.
            QVERIFY(::symlink("real", QFile::encodeName(links + u"/inside").constData()) == 0);
            arguments << "-s"
                      << ",^evil$,inside/evil,"
                      << "inside"
                      << "evil";
        }
        QVERIFY(run_tool("bsdtar", arguments, links));
        volumes = {zip};
    } else if (kind == u"7z fifo") {
        // The pipe is archived by name from its own folder, so the entry is called just "pipe", as
        // the expected message has it.
        QVERIFY(::mkfifo(QFile::encodeName(odd.filePath("pipe")).constData(), 0644) == 0);
        QVERIFY(run_tool("7zz", {"a", "-bd", folder() + u'/' + game + u".7z", "pipe"}, odd.path()));
        volumes = {folder() + u'/' + game + u".7z"};
    } else {
        volumes = make_set(kind, source);
    }
    QVERIFY(!volumes.isEmpty());

    if (breakage == u"partial beside part 2") {
        // The finished volume stays in place. The partial file next to it must be enough for part
        // 2 to count as not complete.
        QVERIFY(write_file(parts_of(volumes).at(1).partial_path, "x"));
    } else if (breakage == u"text") {
        QVERIFY(write_file(volumes.first(), "just some words\n"));
    } else if (breakage == u"flip a byte") {
        QByteArray bytes = read_file(volumes.first());
        // Inside game.bin's stored bytes, past its local header.
        const qsizetype at = bytes.indexOf(pattern(64, 1)) + 1000;
        // indexOf gives -1 when the pattern is not found, which makes at 999, so this check stops
        // the test before it changes an unrelated byte.
        QVERIFY(at > 1000);
        bytes[at] = char(bytes[at] ^ 0x40);
        QVERIFY(write_file(volumes.first(), bytes));
    } else if (breakage == u"truncate") {
        QVERIFY(QFile::resize(volumes.last(), QFileInfo(volumes.last()).size() / 2));
    }

    const Outcome outcome = run_install(request_for(volumes));
    QVERIFY(!outcome.success);
    QVERIFY2(outcome.message.startsWith(u"Install error: " + reason), qPrintable(outcome.message));
    // Nothing is left: no game folder, no staging folder.
    QStringList left = QDir(folder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QString &volume : std::as_const(volumes))
        left.removeAll(QFileInfo(volume).fileName());
    // Only one row creates a partial file, beside the second volume. For a set of one volume,
    // min(1, 0) picks index 0 to keep at() in range, and removing a name that is not in the list
    // does nothing.
    left.removeAll(
        QFileInfo(parts_of(volumes).at(std::min<qsizetype>(1, volumes.size() - 1)).partial_path).fileName());
    QCOMPARE(left, QStringList());
}

// Each case is added for both formats, with the format in the row name. A volume_size of 0 stands
// for a single file, and change names the one thing rar_sets does differently from a plain set.
void TestInstallThread::rar_sets_data()
{
    QTest::addColumn<RarFormat>("format");
    QTest::addColumn<int>("volume_size");
    QTest::addColumn<QString>("change");
    // Empty when the install succeeds.
    QTest::addColumn<QString>("reason");

    for (const RarFormat format : {RarFormat::rar5, RarFormat::rar4}) {
        const char *name = format == RarFormat::rar5 ? "RAR5" : "RAR4";
        QTest::addRow("%s, one volume", name) << format << 0 << ""
                                              << "";
        QTest::addRow("%s, volumes", name) << format << 64'000 << ""
                                           << "";
        // Parts of one entry that the reader passes over by skipping, not by
        // reading: larger than a read, and than what it reads to skip.
        QTest::addRow("%s, an entry across large volumes", name) << format << 3'000'000 << "large entry"
                                                                 << "";
        // Volume 2 is deleted from disk but stays in the request, so the missing part can be
        // named. In the next two rows the request itself is shorter, so the lack shows only when
        // the data runs out.
        QTest::addRow("%s, middle volume missing", name)
            << format << 64'000 << "drop volume 2"
            << "part 2 (" + game + "_part02.rar) is missing or not complete";
        QTest::addRow("%s, last volume missing", name) << format << 64'000 << "drop the last volume"
                                                       << "the set ends early";
        QTest::addRow("%s, only the first volume", name) << format << 64'000 << "first volume only"
                                                         << "the set ends early";
        // The expected name fixes the set at eight volumes, so a change to the sample game or to
        // the 64,000 bytes per volume can break this row.
        QTest::addRow("%s, last volume cut", name) << format << 64'000 << "truncate"
                                                   << "the archive is damaged in " + game + "_part08.rar";
        QTest::addRow("%s, a byte changed in a middle volume", name) << format << 64'000 << "flip in volume 3"
                                                                     << "the archive is damaged in Game/";
        QTest::addRow("%s, a byte changed in a stored entry", name) << format << 0 << "flip in volume 1"
                                                                    << "the archive is damaged in Game/";
        QTest::addRow("%s, an encrypted entry", name) << format << 0 << "encrypted"
                                                      << "password-protected archives are not supported";
        QTest::addRow("%s, encrypted headers", name) << format << 0 << "encrypted headers"
                                                     << "password-protected archives are not supported";
        QTest::addRow("%s, 1 TB declared", name) << format << 0 << "1 TB"
                                                 << "not enough free space: ";
        QTest::addRow("%s, dot-dot", name) << format << 0 << "entry ../evil"
                                           << "an entry would land outside the game's folder (../evil)";
        QTest::addRow("%s, absolute path", name)
            << format << 0 << "entry /tmp/evil"
            << "an entry would land outside the game's folder (/tmp/evil)";
        QTest::addRow("%s, link out", name) << format << 0 << "symlink"
                                            << "an entry would land outside the game's folder (Game/out)";
        // RAR4 records no hard links.
        if (format == RarFormat::rar5) {
            QTest::addRow("%s, a last volume under 512 bytes", name)
                << format << 64'000 << "short last volume"
                << "";
            QTest::addRow("%s, hard link out", name)
                << format << 0 << "hardlink"
                << "an entry would land outside the game's folder (Game/hard)";
        }
        QTest::addRow("%s, 10,000 tiny files", name) << format << 0 << "tiny files"
                                                     << "";
        QTest::addRow("%s, names not UTF-8", name) << format << 0 << "bad names"
                                                   << "";
    }
}

void TestInstallThread::rar_sets()
{
    QFETCH(RarFormat, format);
    QFETCH(int, volume_size);
    QFETCH(QString, change);
    QFETCH(QString, reason);

    QList<FixtureFile> files = sample_game_files();
    // Replaces the sample game with 10,000 files, each holding its own number: Game/t/42 contains
    // "42". A file that got another entry's data would therefore be noticed.
    if (change == u"tiny files") {
        files.clear();
        for (int i = 0; i < 10'000; ++i)
            files.append(FixtureFile{"Game/t/" + QByteArray::number(i), QByteArray::number(i)});
    } else if (change == u"bad names") {
        files.append(FixtureFile{"Game/bad\xff\x01name.txt", "odd"});
    }
    // 10,000,000 bytes in volumes of 3,000,000 need at least four, so this entry fills whole
    // volumes in the middle of the set.
    if (change == u"large entry")
        files.append(FixtureFile{"Game/data/big.pak", pattern(10'000'000, 3)});
    QList<RarEntry> entries = rar_entries(files);
    if (change == u"encrypted")
        entries[1].encrypted = true;
    else if (change == u"1 TB")
        entries.last().declared_size = 1ull << 40;
    else if (change.startsWith(u"entry "))
        entries.append(rar_file(change.mid(6).toUtf8(), "evil"));
    else if (change == u"symlink")
        entries.append(rar_link("Game/out", RarEntry::Type::symlink, "../../outside"));
    else if (change == u"hardlink")
        entries.append(rar_link("Game/hard", RarEntry::Type::hardlink, "../outside"));
    RarOptions options{format, std::uint64_t(volume_size), change == u"encrypted headers", false};
    // Adjusts the volume size until the last volume has between 101 and 399 bytes, aiming at 250.
    // With eight volumes and a last one of 1,650 bytes, the step is (1,650 - 250) / 7 = 200. The
    // seven volumes before it take 1,400 bytes more and leave about 250.
    if (change == u"short last volume") {
        // Each byte more per volume takes one from the last of all.
        for (int tries = 0; tries < 20; ++tries) {
            const RarSet set(entries, options);
            const auto last = qint64(set.volume_size(set.volume_count() - 1));
            if (last > 100 && last < 400)
                break;
            options.volume_size += std::uint64_t((last - 250) / (set.volume_count() - 1));
        }
    }
    QStringList volumes = write_rar_volumes(RarSet(entries, options), folder(), game,
                                            volume_size ? VolumeNames::parts : VolumeNames::single);
    QVERIFY(!volumes.isEmpty());
    // The changes below drop volume 2 or damage volume 3 as middle volumes, which holds only when
    // a fourth one follows.
    if (volume_size)
        QVERIFY(volumes.size() >= 4);

    if (change == u"drop volume 2") {
        QVERIFY(QFile::remove(volumes.at(1)));
    } else if (change == u"drop the last volume") {
        QVERIFY(QFile::remove(volumes.last()));
        // Taken out of the request as well, so the installer is not told that another volume
        // should exist.
        volumes.removeLast();
    } else if (change == u"first volume only") {
        // The other volumes stay on disk but are not requested, so the installer must not go on to
        // read them by itself.
        volumes = volumes.mid(0, 1);
    } else if (change == u"truncate") {
        QVERIFY(truncate_file(volumes.last(), 100));
    } else if (change.startsWith(u"flip in volume ")) {
        // mid(15) is the number after "flip in volume ", counted from 1, so 3 picks index 2.
        const QString volume = volumes.at(change.mid(15).toInt() - 1);
        QVERIFY(flip_byte(volume, QFileInfo(volume).size() / 2));
    }

    const Outcome outcome = run_install(request_for(volumes));
    if (reason.isEmpty()) {
        QVERIFY2(outcome.success, qPrintable(outcome.message));
        // The count is matched without digit grouping, as in ": 10000 files, ", and the colon
        // before it keeps a longer number from matching by its last digits.
        QVERIFY2(outcome.message.contains(u": " + QString::number(files.size()) + u" files, "),
                 qPrintable(outcome.message));
        for (const FixtureFile &file : std::as_const(files)) {
            // By its bytes: a name that is not UTF-8 does not survive a QString.
            const QByteArray path = QFile::encodeName(target()) + '/' + file.name;
            QFile installed;
            const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
            // AutoCloseHandle hands the descriptor to the QFile, which closes it at the end of
            // each pass. With 10,000 files the process would otherwise run out of descriptors.
            QVERIFY2(fd >= 0 && installed.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle),
                     path.constData());
            QCOMPARE(installed.readAll(), file.data);
        }
        return;
    }
    QVERIFY(!outcome.success);
    QVERIFY2(outcome.message.startsWith(u"Install error: " + reason), qPrintable(outcome.message));
    QVERIFY(!QFileInfo::exists(target()));
    // Looks only for staging folders, since some rows leave volumes on disk that are not in the
    // request, and a comparison of the whole listing would have to know about each of them.
    QCOMPARE(QDir(folder())
                 .entryList(QDir::Hidden | QDir::AllEntries | QDir::NoDotAndDotDot)
                 .filter(u".installing"),
             QStringList());
}

void TestInstallThread::stop_leaves_nothing()
{
    QTemporaryDir big;
    write_file(big.filePath("first.bin"), pattern(1000, 3));
    // 64 MiB stored without compression gives the stop request time to arrive while there is still
    // data to install. The small file before it brings an early report to react to.
    write_file(big.filePath("large.bin"), pattern(64 << 20, 4));
    QVERIFY(run_tool("7zz", {"a", "-bd", "-mx0", folder() + u'/' + game + u".7z", "first.bin", "large.bin"},
                     big.path()));

    const Outcome outcome = run_install(request_for({folder() + u'/' + game + u".7z"}), true);
    QVERIFY(!outcome.success);
    QCOMPARE(outcome.message, QStringLiteral("Install stopped. Nothing of it was kept."));
    QCOMPARE(QDir(folder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{game + u".7z"});
}

// Runs three installs into a folder that already holds a saved file: one without leave to replace,
// one that may replace but reads a damaged archive, and one that succeeds. The saved file must
// outlive the first two and be gone after the third.
void TestInstallThread::replace_keeps_the_old_game_until_the_new_one_is_whole()
{
    const QString source = sources.filePath(QStringLiteral("game"));
    const QStringList volumes = make_set(QStringLiteral("zip"), source);
    QVERIFY(QDir().mkpath(target()));
    QVERIFY(write_file(target() + u"/saves.dat", "old"));

    InstallRequest request = request_for(volumes);
    Outcome outcome = run_install(request);
    QCOMPARE(outcome.message, u"Install error: " + target() + u" already exists");
    QCOMPARE(read_file(target() + u"/saves.dat"), QByteArray("old"));

    // A replace that fails keeps the old game whole.
    QByteArray bytes = read_file(volumes.first());
    // Five bytes into game.bin's stored data, so the zip's structure stays readable and only the
    // checksum of that entry fails.
    const qsizetype at = bytes.indexOf(pattern(64, 1)) + 5;
    bytes[at] = char(bytes[at] ^ 1);
    QVERIFY(write_file(folder() + u"/broken.zip", bytes));
    InstallRequest broken = request_for({folder() + u"/broken.zip"});
    broken.replace_existing = true;
    outcome = run_install(broken);
    QVERIFY(outcome.message.startsWith(u"Install error: the archive is damaged in ./game.bin"));
    QCOMPARE(tree(target()), (QMap<QString, QByteArray>{{"saves.dat", "old"}}));

    request.replace_existing = true;
    request.delete_archives = true;
    outcome = run_install(request);
    QVERIFY2(outcome.success, qPrintable(outcome.message));
    QCOMPARE(tree(target()), tree(source));
    // Only the volumes this install read are deleted.
    QCOMPARE(QDir(folder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name),
             (QStringList{game, "broken.zip"}));
}

void TestInstallThread::sweeps_stale_installs_of_the_game_only()
{
    const QStringList volumes = make_set(QStringLiteral("zip"), sources.filePath(QStringLiteral("game")));
    // The three folders differ in one field each: stale has this game's name and a tag of eight
    // hex digits, other has another game's name, and not_ours has a tag that is not hex. Only the
    // first may be removed.
    const QString stale = folder() + u"/." + game + u".0badc0de.installing";
    const QString other = folder() + u"/.Other Game.0badc0de.installing";
    const QString not_ours = folder() + u"/." + game + u".notours.installing";
    // The folder inside makes each one non-empty, so the sweep has to remove a whole tree and not
    // just an empty folder.
    for (const QString &path : {stale, other, not_ours})
        QVERIFY(QDir().mkpath(path + u"/half"));

    const Outcome outcome = run_install(request_for(volumes));
    QVERIFY2(outcome.success, qPrintable(outcome.message));
    QVERIFY(!QFileInfo::exists(stale));
    QVERIFY(QFileInfo::exists(other));
    QVERIFY(QFileInfo::exists(not_ours));
}

void TestInstallThread::optional_parts_join_the_same_folder()
{
    QTemporaryDir extra;
    write_file(extra.filePath("bonus.txt"), "bonus");
    write_file(extra.filePath("skipped.txt"), "not ticked");
    const QString source = sources.filePath(QStringLiteral("game"));
    InstallRequest request = request_for(make_set(QStringLiteral("7z split"), source));
    const QString bonus = folder() + u"/bonus_pack.zip";
    const QString unticked = folder() + u"/unticked.zip";
    QVERIFY(run_tool("bsdtar", {"--format", "zip", "-cf", bonus, "bonus.txt"}, extra.path()));
    QVERIFY(run_tool("bsdtar", {"--format", "zip", "-cf", unticked, "skipped.txt"}, extra.path()));
    // The third path is never created. The install must still succeed, so a missing optional part
    // is passed over, where a missing part of the main set is an error.
    InstallParts optional = parts_of({bonus, unticked, folder() + u"/missing.zip"});
    for (InstallPart &part : optional) {
        part.is_optional = true;
        // parts_of counted from 1 again, so the numbers are moved past the main set: with three
        // volumes the optional parts become 4, 5 and 6.
        part.number += request.parts.size();
    }
    optional[1].ticked = false;
    request.parts += optional;

    const Outcome outcome = run_install(request);
    QVERIFY2(outcome.success, qPrintable(outcome.message));
    // Only bonus.txt is added to the expected tree, so a skipped.txt from the unticked archive
    // would make the comparison fail.
    auto expected = tree(source);
    expected.insert(QStringLiteral("bonus.txt"), "bonus");
    QCOMPARE(tree(target()), expected);
}

void TestInstallThread::shown_names_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QString>("shown");
    QTest::addRow("plain") << QByteArray("data/one.map") << "data/one.map";
    QTest::addRow("UTF-8 kept") << QByteArray("d\xc3\xa9j\xc3\xa0.txt") << QString::fromUtf8("déjà.txt");
    // The byte 0xff never occurs in valid UTF-8, so it is shown as \xff, while the accented
    // letters in the row above are valid and stay as they are.
    QTest::addRow("invalid UTF-8 escaped") << QByteArray("bad\xff.txt") << "bad\\xff.txt";
    QTest::addRow("line break escaped") << QByteArray("a\nb") << "a\\u000ab";
    // The three bytes e2 80 ae encode U+202E, which makes the text after it display from right to
    // left and can disguise a file's real ending.
    QTest::addRow("direction override escaped")
        << QByteArray("exe\xe2\x80\xaetxt.exe") << "exe\\u202etxt.exe";
}

void TestInstallThread::shown_names()
{
    QFETCH(QByteArray, raw);
    QFETCH(QString, shown);
    QCOMPARE(shown_entry_name(raw), shown);
}

// Needs no display but still creates a QCoreApplication, whose event handling run_install depends
// on. The moc file is included below because the Q_OBJECT class is defined in this source file and
// not in a header.
QTEST_GUILESS_MAIN(TestInstallThread)
#include "tst_install_thread.moc"
