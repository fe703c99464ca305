/*
 * Downloads parts onto a file system with 8 MiB to spare above the margin and checks when a part
 * is refused for lack of space. The loopback server lives as long as the test object, while each
 * data row gets a fresh folder with its own mount, so bytes written in one row never count in the
 * next. One test calls download_file directly, with or without bytes left from an earlier
 * transfer; the other runs a DownloadThread over two parts.
 */
#include "download/download_thread.h"
#include "download/partial_names.h"
#include "download/transfer.h"
#include "loopback_server.h"
#include "test_files.h"
#include "test_network.h"

#include <QDir>
#include <QFileInfo>
#include <QSignalSpy>
#include <QStringBuilder>
#include <QTemporaryDir>
#include <QTest>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace {

constexpr qint64 mib = 1024 * 1024;
const QString file_host = QStringLiteral("127.0.0.1");
// The margin of 64 MiB kept free, and 8 MiB to use.
const QByteArray file_system_size = "size=72m";

} // namespace

// The free-space rule on a small file system of the test's own: a tmpfs
// mounted for each test, which needs root (else the tests are skipped).
class TestFreeSpace final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        prepare_loopback_network();
        QVERIFY(server.is_running());
    }
    void init()
    {
        folder = std::make_unique<QTemporaryDir>();
        QVERIFY(folder->isValid());
        if (::mount("tmpfs", QFile::encodeName(folder->path()).constData(), "tmpfs", 0,
                    file_system_size.constData()) != 0)
            QSKIP(qPrintable(u"cannot mount a tmpfs (needs root): " %
                             QString::fromLocal8Bit(std::strerror(errno))));
        // Set only after mount() succeeded, so that cleanup() does not try to detach a file system
        // that was never there.
        mounted = true;
    }
    // The mount has to go before the folder: a directory that is still a mount point cannot be
    // removed. MNT_DETACH takes it out of the tree even while a file on it is open.
    void cleanup()
    {
        if (mounted)
            ::umount2(QFile::encodeName(folder->path()).constData(), MNT_DETACH);
        mounted = false;
        folder.reset();
    }

    void rest_of_a_part_against_free_space_data();
    void rest_of_a_part_against_free_space();
    void batch_goes_on_after_a_part_that_does_not_fit();

private:
    QString path(const QString &name) const { return folder->filePath(name); }

    LoopbackServer server;
    std::unique_ptr<QTemporaryDir> folder;
    bool mounted = false;
};

void TestFreeSpace::rest_of_a_part_against_free_space_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("held");   // by the part's partial file, from a cut-off transfer
    QTest::addColumn<qint64>("filler"); // another file's bytes
    QTest::addColumn<QString>("error");

    QTest::addRow("whole part fits") << 7 * mib << qint64(0) << qint64(0) << "";
    QTest::addRow("whole part too large")
        << 9 * mib << qint64(0) << qint64(0)
        << "Download error: Not enough free space for part.bin: 9.0 MB needed, 8.0 MB free.";
    // The 4 MiB held leave 8 - 4 = 4 MiB, too little for the whole 7 MiB but enough for the 3 MiB
    // still to come. The next row's filler takes 2 MiB more, so 3 are needed and 2 are free.
    QTest::addRow("continued part: only its rest counts") << 7 * mib << 4 * mib << qint64(0) << "";
    QTest::addRow("continued part whose rest does not fit")
        << 7 * mib << 4 * mib << 2 * mib
        << "Download error: Not enough free space for part.bin: 3.0 MB needed, 2.0 MB free.";
}

void TestFreeSpace::rest_of_a_part_against_free_space()
{
    QFETCH(qint64, size);
    QFETCH(qint64, held);
    QFETCH(qint64, filler);
    QFETCH(QString, error);

    const QByteArray body = pattern(size, 7);
    const QString final_path = path(QStringLiteral("part.bin"));
    const QString link = server.url(QStringLiteral("/files/part.bin"));
    const QString part_path = partial_file_path(final_path, link);
    if (held > 0) {
        // The partial file is made by a real transfer that breaks off after the held bytes, so its
        // name and content are what the downloader itself leaves behind.
        Reply cut = Reply::file(body);
        cut.cut_off_after = held;
        server.on(QStringLiteral("/files/part.bin"), cut);
        QVERIFY(!error_of([&] { download_file(link, final_path, file_host); }).isEmpty());
        QCOMPARE(QFileInfo(part_path).size(), held);
    }
    if (filler > 0)
        QVERIFY(write_file(path(QStringLiteral("filler")), pattern(filler)));
    // From here the link serves the whole body; the cut-off reply would fail for a reason other
    // than space.
    server.on(QStringLiteral("/files/part.bin"), Reply::file(body));

    QCOMPARE(error_of([&] { download_file(link, final_path, file_host, {}, true); }), error);
    if (error.isEmpty()) {
        QCOMPARE(read_file(final_path), body);
        QVERIFY(!QFileInfo::exists(part_path));
        return;
    }
    // Refused before the first byte: the partial file is as it was.
    QVERIFY(!QFileInfo::exists(final_path));
    // With nothing held this compares with an empty array, which an empty file would match too,
    // hence the separate check below that no file was made.
    QCOMPARE(read_file(part_path), body.first(held));
    if (held == 0)
        QVERIFY(!QFileInfo::exists(part_path));
}

void TestFreeSpace::batch_goes_on_after_a_part_that_does_not_fit()
{
    const QByteArray big = pattern(9 * mib, 1);
    const QByteArray small = pattern(3 * mib, 2);
    PartPlan plan;
    for (const auto &[name, body] :
         {std::pair{QStringLiteral("big.bin"), big}, {QStringLiteral("small.bin"), small}}) {
        // The planned link leads to a page whose script opens the file's link, so the worker has
        // to pass through the page to reach the file.
        server.on(u"/page_" % name, Reply::text("<script>window.open(\"" +
                                                server.url(u"/files/" % name).toUtf8() + "\")</script>"));
        server.on(u"/files/" % name, Reply::file(body));
        PlannedPart part;
        part.link = server.url(u"/page_" % name);
        part.file_name = name;
        part.final_path = path(name);
        part.partial_path = partial_file_path(part.final_path, part.link);
        plan.append(part);
    }

    DownloadThread worker(plan, file_host);
    // Both spies are attached before start(), or early signals could be missed.
    QSignalSpy reports(&worker, &DownloadThread::progress);
    QSignalSpy finished(&worker, &DownloadThread::finished);
    worker.start();
    QVERIFY(worker.wait(60'000));
    QTRY_COMPARE(finished.size(), 1);
    // The text is the signal's second argument, so this is the class's own finished signal and not
    // the one of QThread, which carries none.
    QCOMPARE(finished[0][1].toString(),
             QStringLiteral("Download finished with errors. 1 files completed, 1 files failed."));
    QStringList messages;
    for (const QList<QVariant> &report : std::as_const(reports))
        messages.append(report[0].toString());
    QVERIFY2(messages.contains(
                 QStringLiteral("Failed: big.bin - Download error: Not enough free space for big.bin: "
                                "9.0 MB needed, 8.0 MB free.")),
             qPrintable(messages.join(u'\n')));
    // The refusal comes before the part is announced as downloading.
    QVERIFY(!messages.contains(QStringLiteral("Downloading big.bin")));
    QCOMPARE(read_file(path(QStringLiteral("small.bin"))), small);
    // Hidden files are listed too, so a leftover partial file would show up even if its name began
    // with a dot.
    QCOMPARE(QDir(folder->path()).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("small.bin")});
}

QTEST_GUILESS_MAIN(TestFreeSpace)
#include "tst_free_space.moc"
