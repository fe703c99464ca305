#include "net/html.h"

#include <QTest>

using net::ImageLookup;
using Hrefs = QList<std::optional<QString>>;

using namespace Qt::StringLiterals;

Q_DECLARE_METATYPE(ImageLookup::Result)

class TestHtml final : public QObject {
    Q_OBJECT

private slots:
    void first_image_data()
    {
        QTest::addColumn<QString>("html");
        QTest::addColumn<ImageLookup::Result>("result");
        QTest::addColumn<QString>("src");
        using Result = ImageLookup::Result;
        QTest::addRow("no image") << QStringLiteral("<p>text <a href=x>link</a></p>") << Result::NoImage
                                  << QString();
        QTest::addRow("empty document") << QString() << Result::NoImage << QString();
        QTest::addRow("src as written") << QStringLiteral("<img src=\" /covers/a.jpg?x=1&amp;y=2 \">")
                                        << Result::Source << QStringLiteral(" /covers/a.jpg?x=1&y=2 ");
        QTest::addRow("missing src") << QStringLiteral("<img alt=cover><img src=http://b/2.png>")
                                     << Result::NoSource << QString();
        QTest::addRow("empty src") << QStringLiteral("<img src=\"\"><img src=http://b/2.png>")
                                   << Result::Source << QString();
        QTest::addRow("header logo comes first")
            << QStringLiteral(
                   "<html><head><title>t</title></head><body><header><a href=/><img src=logo.png></a>"
                   "</header><article><img src=http://c/cover.jpg></article></body></html>")
            << Result::Source << QStringLiteral("logo.png");
        QTest::addRow("document order, not depth")
            << QStringLiteral("<div><div><div><img src=deep></div></div></div><img src=shallow>")
            << Result::Source << QStringLiteral("deep");
        QTest::addRow("attribute name in capitals")
            << QStringLiteral("<IMG SRC=upper.png>") << Result::Source << QStringLiteral("upper.png");
        QTest::addRow("non-ASCII src") << QStringLiteral("<img src=\"http://c/Über 🎮.png\">")
                                       << Result::Source << QStringLiteral("http://c/Über 🎮.png");
        QTest::addRow("src keeps a leading U+FEFF") << QStringLiteral("<img src=\"\uFEFFcover.png\">")
                                                    << Result::Source << QStringLiteral("\uFEFFcover.png");
        QTest::addRow("image in comment ignored") << QStringLiteral("<!-- <img src=old> --><img src=new>")
                                                  << Result::Source << QStringLiteral("new");
    }

    void first_image()
    {
        QFETCH(QString, html);
        QFETCH(ImageLookup::Result, result);
        QFETCH(QString, src);
        const ImageLookup lookup = net::first_image_source(html);
        QCOMPARE(lookup.result, result);
        QCOMPARE(lookup.src, src);
    }

    void spoiler_links_data()
    {
        QTest::addColumn<QString>("html");
        QTest::addColumn<Hrefs>("hrefs");
        QTest::addRow("no section") << QStringLiteral("<a href=a>a</a><div class=other><a href=b>b</a></div>")
                                    << Hrefs();
        QTest::addRow("anchors in and outside a section")
            << QStringLiteral("<a href=out1></a><div class=su-spoiler-content><a href=in1>1</a>"
                              "<p><span><a href=in2>2</a></span></p></div><a href=out2></a>")
            << Hrefs{u"in1"_s, u"in2"_s};
        QTest::addRow("class among others")
            << QStringLiteral(
                   "<div class=\"su-spoiler su-spoiler-content\tsu-clearfix\"><a href=x></a></div>")
            << Hrefs{u"x"_s};
        QTest::addRow("class split on ASCII white space only")
            << QStringLiteral("<div class=\"a\u00a0su-spoiler-content\"><a href=no></a></div>"
                              "<div class=\"a\fsu-spoiler-content\r\n\"><a href=yes></a></div>")
            << Hrefs{u"yes"_s};
        QTest::addRow("class is case-sensitive and whole")
            << QStringLiteral("<div class=SU-SPOILER-CONTENT><a href=1></a></div>"
                              "<div class=su-spoiler-contents><a href=2></a></div>"
                              "<div class=su-spoiler><a href=3></a></div>")
            << Hrefs();
        QTest::addRow("class on a non-div")
            << QStringLiteral("<section class=su-spoiler-content><a href=1></a>") << Hrefs();
        QTest::addRow("nested sections give each anchor once")
            << QStringLiteral("<div class=su-spoiler-content><a href=1></a><div class=su-spoiler-content>"
                              "<a href=2></a></div><a href=3></a></div>")
            << Hrefs{u"1"_s, u"2"_s, u"3"_s};
        QTest::addRow("repeated sections and repeated links in order")
            << QStringLiteral(
                   "<div class=su-spoiler-content><a href=p1></a><a href=p2></a></div><p>between</p>"
                   "<div class=su-spoiler-content><a href=p1></a></div>")
            << Hrefs{u"p1"_s, u"p2"_s, u"p1"_s};
        QTest::addRow("missing and empty href kept apart")
            << QStringLiteral(
                   "<div class=su-spoiler-content><a name=top></a><a href=\"\"></a><a href=z></a></div>")
            << Hrefs{std::nullopt, u""_s, u"z"_s};
        QTest::addRow("href as written")
            << QStringLiteral(
                   "<div class=su-spoiler-content><a href=\"  https://h/x?a=1&amp;b=2\n\">x</a></div>")
            << Hrefs{u"  https://h/x?a=1&b=2\n"_s};
        QTest::addRow("href keeps a leading U+FEFF")
            << QStringLiteral("<div class=su-spoiler-content><a href=\"\uFEFFhttps://h/x\">x</a></div>")
            << Hrefs{u"\uFEFFhttps://h/x"_s};
        QTest::addRow("unclosed section ends with its parent")
            << QStringLiteral(
                   "<p><span><div class=su-spoiler-content><a href=in></span></p><a href=after></a>")
            << Hrefs{u"in"_s, u"after"_s};
    }

    void spoiler_links()
    {
        QFETCH(QString, html);
        QFETCH(Hrefs, hrefs);
        QCOMPARE(net::spoiler_link_hrefs(html), hrefs);
    }

    // Recording parse errors made 200 KB of unclosed div take over a minute
    // and gigabytes; a recursive walk, or the parser's own recursive
    // teardown, runs out of stack at the span depth. Block start tags scan the
    // whole open-element stack, so div nesting costs quadratic time: 100,000
    // of them take about 25 s per parse, hence the smaller figure.
    void deep_documents_data()
    {
        QTest::addColumn<QString>("unit");
        QTest::addColumn<int>("depth");
        QTest::addRow("40,000 unclosed div") << QStringLiteral("<div class=su-spoiler-content>") << 40'000;
        QTest::addRow("500,000 unclosed span") << QStringLiteral("<span>") << 500'000;
    }

    void deep_documents()
    {
        QFETCH(QString, unit);
        QFETCH(int, depth);
        const QString html = unit.repeated(depth) + u"<a href=deep><img src=deep>"_s;
        const ImageLookup lookup = net::first_image_source(html);
        QCOMPARE(lookup.result, ImageLookup::Result::Source);
        QCOMPARE(lookup.src, QStringLiteral("deep"));
        const Hrefs hrefs = net::spoiler_link_hrefs(html);
        QCOMPARE(hrefs, unit.startsWith(u"<div") ? Hrefs{u"deep"_s} : Hrefs());
    }
};

QTEST_GUILESS_MAIN(TestHtml)
#include "tst_html.moc"
