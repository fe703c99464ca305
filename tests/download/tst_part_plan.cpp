#include "download/part_plan.h"
#include "test_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

using namespace Qt::StringLiterals;

namespace {

const QString host = QStringLiteral("dl.host.test");
const QString game = QStringLiteral("Star Harbor");

using Sizes = QMap<QString, qint64>;

} // namespace

class TestPartPlan final : public QObject {
    Q_OBJECT

private slots:
    void plan_data()
    {
        QTest::addColumn<QStringList>("tails");
        QTest::addColumn<QList<bool>>("flags");
        QTest::addColumn<Sizes>("on_disk");
        QTest::addColumn<QStringList>("names");
        // -1: the file at the final path does not count as complete.
        QTest::addColumn<QList<qint64>>("complete");

        const QString overlong = QString(300, u'x');
        // The name is the text after the # where there is one; otherwise what follows the last
        // underscore is put behind the game's name, so Star_Harbor_part1.rar becomes Star
        // Harbor_part1.rar. With two flags for three links, the third part counts as not optional.
        QTest::addRow("required and optional, fewer flags than links")
            << QStringList{"/k7Qx2/Star_Harbor_part1.rar", "/k7Qx2#Bonus_OST.zip", "/m1/Extra_Maps.zip"}
            << QList<bool>{false, true} << Sizes()
            << QStringList{"Star Harbor_part1.rar", "Bonus_OST.zip", "Star Harbor_Maps.zip"}
            << QList<qint64>{-1, -1, -1};
        // A file must be larger than 1 MiB to count: 1,048,577 bytes give that size back,
        // 1,048,576 bytes give none.
        QTest::addRow("a name already complete, one of exactly 1 MiB not")
            << QStringList{"/a/Star_Harbor_part1.rar", "/a/Star_Harbor_part2.rar"} << QList<bool>()
            << Sizes{{"Star Harbor_part1.rar", 1'048'577}, {"Star Harbor_part2.rar", 1'048'576}}
            << QStringList{"Star Harbor_part1.rar", "Star Harbor_part2.rar"} << QList<qint64>{1'048'577, -1};
        // One file on disk completes all three parts, as the lookup goes by the final name and not
        // by the link.
        QTest::addRow("duplicate names from different links and one link twice")
            << QStringList{"/a/x_same.bin", "/b/y_same.bin", "/a/x_same.bin"} << QList<bool>()
            << Sizes{{"Star Harbor_same.bin", 2'000'000}}
            << QStringList{"Star Harbor_same.bin", "Star Harbor_same.bin", "Star Harbor_same.bin"}
            << QList<qint64>{2'000'000, 2'000'000, 2'000'000};
        // The fragment has no suffix and gets .zip, which makes 304 characters. The final path
        // keeps them all, while the partial name must fit 255 bytes.
        QTest::addRow("an over-long name is planned whole, its partial name cut short")
            << QStringList{u"/k7Qx2#"_s + overlong} << QList<bool>{true} << Sizes()
            << QStringList{overlong + u".zip"_s} << QList<qint64>{-1};
    }

    void plan()
    {
        QFETCH(QStringList, tails);
        QFETCH(QList<bool>, flags);
        QFETCH(Sizes, on_disk);
        QFETCH(QStringList, names);
        QFETCH(QList<qint64>, complete);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        for (auto it = on_disk.cbegin(); it != on_disk.cend(); ++it)
            QVERIFY(write_file(dir.filePath(it.key()), QByteArray(it.value(), 'x')));
        QStringList links;
        for (const QString &tail : tails)
            links.append(u"https://"_s + host + tail);

        const PartPlan plan = plan_parts(links, flags, game, dir.path(), host);
        QCOMPARE(plan.size(), links.size());
        // A dot, eight digits and .part make 14 characters, the number cut off below to get back
        // the leading piece of the file name.
        static const QRegularExpression partial_suffix(QStringLiteral(R"(\.[0-9a-f]{8}\.part$)"));
        for (qsizetype i = 0; i < plan.size(); ++i) {
            const PlannedPart &part = plan.at(i);
            QCOMPARE(part.link, links.at(i));
            // A link past the end of the flags is a required part.
            QCOMPARE(part.is_optional, i < flags.size() && flags.at(i));
            QCOMPARE(part.file_name, names.at(i));
            QCOMPARE(part.final_path, dir.path() + u'/' + names.at(i));
            QCOMPARE(part.complete_size.value_or(-1), complete.at(i));

            // Beside the final name, starting with as much of it as fits.
            const QFileInfo partial(part.partial_path);
            QCOMPARE(partial.path(), dir.path());
            const QString partial_name = partial.fileName();
            QVERIFY2(partial_suffix.match(partial_name).hasMatch(), qPrintable(partial_name));
            QVERIFY(QFile::encodeName(partial_name).size() <= 255);
            QVERIFY(part.file_name.startsWith(partial_name.first(partial_name.size() - 14)));
        }
        // Only the same link, under the same name, shares a partial file.
        for (qsizetype i = 0; i < plan.size(); ++i) {
            // In the row with duplicate names, parts 0 and 2 must share a path while part 1
            // differs from both.
            for (qsizetype j = i + 1; j < plan.size(); ++j) {
                const bool same =
                    plan.at(i).link == plan.at(j).link && plan.at(i).file_name == plan.at(j).file_name;
                QCOMPARE(plan.at(i).partial_path == plan.at(j).partial_path, same);
            }
        }
    }

    void shared_names_data()
    {
        QTest::addColumn<QStringList>("tails");
        // Per shared name: its file name, then the indexes of its parts.
        QTest::addColumn<QList<QStringList>>("shared");
        QTest::addColumn<QList<qsizetype>>("kept");
        QTest::addRow("every name once") << QStringList{"/a/x_part1.rar", "/a/x_part2.rar"}
                                         << QList<QStringList>() << QList<qsizetype>{0, 1};
        QTest::addRow("one link twice is one file") << QStringList{"/a/x_part1.rar", "/a/x_part1.rar"}
                                                    << QList<QStringList>() << QList<qsizetype>{0, 1};
        QTest::addRow("two folders of the host, each with part 1")
            << QStringList{"/a/x_part1.rar", "/a/x_part2.rar", "/b/x_part1.rar"}
            << QList<QStringList>{{"Star Harbor_part1.rar", "0", "2"}} << QList<qsizetype>{0, 1};
        // Part 3 repeats the link of part 1, so it is kept and not listed among the clashing
        // indexes 1, 2 and 4. Parts 2, 4 and 5 come from other links whose name was already taken.
        // The names stand in the order of their first part.
        QTest::addRow("two names shared, the first link again kept")
            << QStringList{"/a/x_part2.rar", "/a/x_part1.rar", "/b/x_part1.rar",
                           "/a/x_part1.rar", "/c/x_part1.rar", "/b/x_part2.rar"}
            << QList<QStringList>{{"Star Harbor_part2.rar", "0", "5"},
                                  {"Star Harbor_part1.rar", "1", "2", "4"}}
            << QList<qsizetype>{0, 1, 3};
    }

    void shared_names()
    {
        QFETCH(QStringList, tails);
        QFETCH(QList<QStringList>, shared);
        QFETCH(QList<qsizetype>, kept);
        QStringList links;
        for (const QString &tail : tails)
            links.append(u"https://"_s + host + tail);
        const PartPlan plan = plan_parts(links, {}, game, u"/data/games"_s, host);

        QList<QStringList> found;
        // The leading :: reaches the free function; inside the class the plain name means this
        // slot.
        for (const SharedName &name : ::shared_names(plan)) {
            QStringList entry{name.file_name};
            for (const qsizetype index : name.parts)
                entry.append(QString::number(index));
            found.append(entry);
        }
        QCOMPARE(found, shared);
        QStringList kept_links;
        for (const qsizetype index : kept)
            kept_links.append(links.at(index));
        QStringList first_links;
        for (const PlannedPart &part : first_of_each_name(plan))
            first_links.append(part.link);
        QCOMPARE(first_links, kept_links);
    }

    void folder_with_trailing_slash()
    {
        // Joining must not double the slash that the folder already ends with.
        const PartPlan plan =
            plan_parts({u"https://"_s + host + u"/a/x_part1.rar"_s}, {}, game, u"/data/games/"_s, host);
        QCOMPARE(plan.at(0).final_path, u"/data/games/Star Harbor_part1.rar"_s);
        QVERIFY(plan.at(0).partial_path.startsWith(u"/data/games/Star Harbor_part1.rar."_s));
    }
};

QTEST_GUILESS_MAIN(TestPartPlan)
#include "tst_part_plan.moc"
