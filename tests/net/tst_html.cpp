/*
 * Checks the two queries on a web page, net::first_image_source and net::spoiler_link_hrefs, and
 * the bounds under which they refuse to read one. The first tables pin down what the queries
 * return. The later ones feed pages that are deep, crowded or slow, and expect either the right
 * answer or an exact refusal text. Refusals go through the helper refused, which runs both queries
 * on the same page, so a bound enforced in just one of them fails the test. Many rows sit close to
 * a limit or rely on a detail of HTML tree building, so their repeat counts matter.
 */
#include "base/error.h"
#include "net/html.h"

#include <QElapsedTimer>
#include <QTest>

#include <thread>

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
        // The first img decides even when it is useless: the later one with a src isn't tried.
        QTest::addRow("missing src") << QStringLiteral("<img alt=cover><img src=http://b/2.png>")
                                     << Result::NoSource << QString();
        // An empty src still counts as a source. Since an empty QString equals a null one, the
        // result value alone tells this row from the one above.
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
        QTest::addRow("300 levels of div") << QString(u"<div class=x>"_s.repeated(300) +
                                                      u"<p><img src=deep></p>"_s + u"</div>"_s.repeated(300))
                                           << Result::Source << QStringLiteral("deep");
        // Raw text, comment, textarea and attribute value hold 5000 div each, far beyond the
        // nesting limit if one of them were counted. The textarea's end tag is in capitals with a
        // space before the bracket and must still end it.
        QTest::addRow("markup in raw text, comments and attributes is not counted")
            << QString(u"<script>"_s + u"<div>"_s.repeated(5000) + u"</script><!--"_s +
                       u"<div>"_s.repeated(5000) + u"--><textarea>"_s + u"<div>"_s.repeated(5000) +
                       u"</TEXTAREA ><p title=\""_s + u"<div>"_s.repeated(5000) + u"\"><img src=after>"_s)
            << Result::Source << QStringLiteral("after");
        // The end tag of the div takes the span, b and i with it. Were they left open, 5000 rounds
        // would stack 15,000 levels.
        QTest::addRow("unclosed inline elements end with their block")
            << QString(u"<div><span><b><i>x</div>"_s.repeated(5000) + u"<img src=after>"_s) << Result::Source
            << QStringLiteral("after");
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
        // A no-break space belongs to the class name, so the first div has one long class that
        // doesn't match; form feed and line breaks do separate.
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
        // Link 2 lies inside both sections, yet must appear once and in document order, so adding
        // up the results of each section would be wrong.
        QTest::addRow("nested sections give each anchor once")
            << QStringLiteral("<div class=su-spoiler-content><a href=1></a><div class=su-spoiler-content>"
                              "<a href=2></a></div><a href=3></a></div>")
            << Hrefs{u"1"_s, u"2"_s, u"3"_s};
        // The href p1 is expected twice: two anchors that share a target are both kept, as what
        // counts is the element and not its address.
        QTest::addRow("repeated sections and repeated links in order")
            << QStringLiteral(
                   "<div class=su-spoiler-content><a href=p1></a><a href=p2></a></div><p>between</p>"
                   "<div class=su-spoiler-content><a href=p1></a></div>")
            << Hrefs{u"p1"_s, u"p2"_s, u"p1"_s};
        // An anchor without href gives nullopt, one with an empty href gives an empty string; the
        // list keeps a place for both.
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
        // The div's start closes the open p along with its span, so the section isn't inside them.
        // The later end tags can't close the section, which therefore still holds the second link.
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
    // teardown, ran out of stack at the span depth. Such pages are now
    // refused before parsing; up to the bound they are read.
    void deep_documents_data()
    {
        QTest::addColumn<QString>("unit");
        QTest::addColumn<int>("depth");
        QTest::addColumn<QString>("refusal"); // empty when the page is read
        const QString too_deep =
            QStringLiteral("the page nests its elements too deeply (more than 1000 levels)");
        // The link adds a level.
        QTest::addRow("1,000 levels") << QStringLiteral("<div class=su-spoiler-content>") << 999 << QString();
        // 1000 units and the link make 1001, one past the bound, while the row above reaches 1000
        // exactly. That row is read, so the void img inside the link isn't counted as a further
        // level.
        QTest::addRow("1,001 levels") << QStringLiteral("<div class=su-spoiler-content>") << 1000 << too_deep;
        QTest::addRow("40,000 unclosed div")
            << QStringLiteral("<div class=su-spoiler-content>") << 40'000 << too_deep;
        QTest::addRow("500,000 unclosed span") << QStringLiteral("<span>") << 500'000 << too_deep;
    }

    void deep_documents()
    {
        QFETCH(QString, unit);
        QFETCH(int, depth);
        QFETCH(QString, refusal);
        // The link stays open around the image, so a page that is read must yield both from its
        // deepest point.
        const QString html = unit.repeated(depth) + u"<a href=deep><img src=deep>"_s;
        if (!refusal.isEmpty()) {
            QCOMPARE(refused(html), refusal);
            return;
        }
        const ImageLookup lookup = net::first_image_source(html);
        QCOMPARE(lookup.result, ImageLookup::Result::Source);
        QCOMPARE(lookup.src, QStringLiteral("deep"));
        // The link sits in 999 nested sections at the bound and is still listed once.
        QCOMPARE(net::spoiler_link_hrefs(html), Hrefs{u"deep"_s});
    }

    // Shapes whose nesting the linear pass once judged other than the
    // parser: each deep one took the parser seconds, each shallow one
    // (and the page around it) must still be read.
    void nesting_follows_the_parser_data()
    {
        QTest::addColumn<QString>("html");
        QTest::addColumn<QString>("refusal"); // empty when the page is read
        const QString too_deep =
            QStringLiteral("the page nests its elements too deeply (more than 1000 levels)");
        // Ordinary content placed after the shape under test. Where the page is read, both queries
        // must find it, which shows that the shape neither swallowed nor hid what follows.
        const QString tail = u"<div class=su-spoiler-content><a href=part>x</a></div><img src=cover>"_s;
        // A start tag of these closes an open sibling only inside its proper parent. The same tag
        // therefore piles up without that parent and stays flat within it, and each is tested both
        // ways.
        for (const char *tag : {"optgroup", "rb", "rp", "rt", "rtc"}) {
            const QString start = u'<' + QLatin1StringView(tag) + u'>';
            const QString parent = qstrcmp(tag, "optgroup") == 0 ? u"select"_s : u"ruby"_s;
            QTest::addRow("50,000 %s nest outside %s", tag, qPrintable(parent))
                << start.repeated(50'000) + tail << too_deep;
            QTest::addRow("5,000 %s close each other in %s", tag, qPrintable(parent))
                << QString(u'<' + parent + u'>' + start.repeated(5000) + u"</"_s + parent + u'>' + tail)
                << QString();
        }
        // HTML ignores the slash on a div. The content of foreignObject is read as HTML, so 50,000
        // div open and none closes.
        QTest::addRow("self-closing div opens inside foreignObject")
            << QString(u"<svg><foreignObject>"_s + u"<div/>"_s.repeated(50'000) + tail) << too_deep;
        // A div can't live in svg: it ends the foreign content and opens as plain HTML, where its
        // slash means nothing.
        QTest::addRow("self-closing div opens after leaving svg")
            << QString(u"<svg><g>"_s + u"<div/>"_s.repeated(5000) + tail) << too_deep;
        // This encoding turns the content of annotation-xml into HTML, whatever its letter case,
        // so the slash on x no longer closes it.
        QTest::addRow("self-closing element opens in annotation-xml holding HTML")
            << QString(u"<math><annotation-xml encoding=Text/HTML>"_s + u"<x/>"_s.repeated(5000) + tail)
            << too_deep;
        for (const char *point : {"desc", "title"}) {
            QTest::addRow("self-closing element opens inside svg %s", point)
                << QString(u"<svg><"_s + QLatin1StringView(point) + u'>' + u"<x/>"_s.repeated(5000) + tail)
                << too_deep;
        }
        QTest::addRow("self-closing element opens in annotation-xml holding XHTML")
            << QString(u"<math><annotation-xml encoding='application/xhtml+xml'>"_s +
                       u"<x/>"_s.repeated(5000) + tail)
            << too_deep;
        // The counterpart to the rows above: in svg and math proper the slash does close. The
        // encoding svg doesn't switch annotation-xml to HTML, so its x elements stay flat as well.
        QTest::addRow("self-closing element in svg and math stays closed")
            << QString(u"<svg>"_s + u"<g/>"_s.repeated(5000) + u"<foreignObject><math>"_s +
                       u"<mrow/>"_s.repeated(5000) + u"<annotation-xml encoding=svg>"_s +
                       u"<x/>"_s.repeated(5000) + u"</annotation-xml></math></foreignObject></svg>"_s + tail)
            << QString();
        // The select drops the xmp tag, so no raw text begins and the div after it are real
        // elements that nest.
        QTest::addRow("raw text ignored in select hides nothing")
            << QString(u"<select><xmp></select>"_s + u"<div>"_s.repeated(5000) + tail) << too_deep;
        // The links are siblings and stay shallow, so it is the element count that must refuse
        // them. Treating the dropped tags as raw text would hide all 400,000.
        QTest::addRow("raw text ignored in select before 400,000 links")
            << QString(u"<select><style><title><xmp></select><div class=su-spoiler-content>"_s +
                       u"<a href=part>x</a>"_s.repeated(400'000))
            << QStringLiteral("the page has too many elements (more than 100000)");
        // Inside a template the xmp is kept and does start raw text, and so does the textarea once
        // the select is closed. Both runs of div are text here.
        QTest::addRow("raw text in select's template and after it")
            << QString(u"<select><template><xmp>"_s + u"<div>"_s.repeated(5000) +
                       u"</xmp></template></select><textarea>"_s + u"<div>"_s.repeated(5000) +
                       u"</textarea>"_s + tail)
            << QString();
        // The search for an li to close stops at the dd, and the other way round, so each of the
        // 5000 rounds adds two levels.
        QTest::addRow("list items nest inside other kinds")
            << u"<dd><li>"_s.repeated(5000) + tail << too_deep;
        QTest::addRow("list items close their own kind")
            << QString(u"<ul>"_s + u"<li>x"_s.repeated(5000) + u"</ul><dl>"_s +
                       u"<dt>a<dd>b"_s.repeated(5000) + u"</dl><ol><li><ul><li>x</li></ul></li></ol>"_s +
                       tail)
            << QString();
        // A new link closes the one before it but not the div that one surrounds, so the div pile
        // up.
        QTest::addRow("a link left open around a block")
            << u"<a href=x><div>"_s.repeated(5000) + tail << too_deep;
        // The tag textareas merely starts with the right name, so the style after it is still
        // text. The real end tag follows, and the div are then elements.
        QTest::addRow("raw text ends only at its whole end tag")
            << QString(u"<textarea></textareas><style></textarea>"_s + u"<div>"_s.repeated(5000) + tail)
            << too_deep;
        // After a comment opening, the inner script tag makes the first end tag part of the text;
        // the second one ends the script. The style between them is text and must not hide the
        // div.
        QTest::addRow("script text goes on past an end tag it holds escaped")
            << QString(u"<script><!--<script></script><style></script>"_s + u"<div>"_s.repeated(5000) + tail)
            << too_deep;
        // Here the div are script text. The short forms <!--> and <!---> open and close the escape
        // at once, so the last end tag does end the script.
        QTest::addRow("script ends after its escaped text")
            << QString(u"<script><!--<script>"_s + u"<div>"_s.repeated(5000) +
                       u"</script>--><!--><!---></script>"_s + tail)
            << QString();
        // The end tag has to close x-card and the svg with it, though the names differ. The y are
        // then HTML elements which the p leaves open: 600 + 1 + 600 makes 1201 levels. With the
        // svg still open, the p would have dropped the first 600.
        QTest::addRow("unknown end tag closes any unknown element")
            << QString(u"<x-card><svg></x-other>"_s + u"<y>"_s.repeated(600) + u"<p>"_s +
                       u"<y>"_s.repeated(600) + tail)
            << too_deep;
        // The search for the ruby halts at the p, so the end tag is ignored and the ruby stays
        // open in each round.
        QTest::addRow("end tag stops at an open paragraph")
            << QString(u"<table><td><ruby><p></ruby><y>"_s.repeated(400) + tail) << too_deep;
        // A block closes the paragraph before it, so each round ends where it began. The p inside
        // the button leaves the outer one open, as a button bounds that search.
        QTest::addRow("paragraphs closed by blocks")
            << QString(u"<p>a<div>b<p>c<ul><li><p>d</ul></div>"_s.repeated(5000) + u"<p><button><p>"_s + tail)
            << QString();
        // The div stops the search for the span, so the end tag does nothing and both stay open:
        // 10,000 levels.
        QTest::addRow("end tag stops at a special element")
            << u"<span><div></span>"_s.repeated(5000) + tail << too_deep;
        // An object bounds the scope in which an open div is looked for, so the end tag finds none
        // and both elements remain.
        QTest::addRow("end tag stops at a scope boundary")
            << u"<div><object></div>"_s.repeated(5000) + tail << too_deep;
        // The end tag removes the form alone from the open elements. Its div stays, so the depth
        // grows by one a round, to 5000.
        QTest::addRow("a form closed around open children")
            << u"<form><div></form>"_s.repeated(5000) + tail << too_deep;
        QTest::addRow("forms closed in order")
            << u"<span><form><div></div></form></span>"_s.repeated(5000) + tail << QString();
        // In these spellings the end tag is expected to leave the g open, which gives 5000 nested
        // g. A pass that took them for plain end tags would see a flat page.
        for (const char *end : {"</></g>", "</g >", "</g/>", "</g x>"}) {
            QTest::addRow("%s closes no svg element", end)
                << QString(u"<svg>"_s + QString(u"<g>"_s + QLatin1StringView(end)).repeated(5000) + tail)
                << too_deep;
        }
        QTest::addRow("no end tag closes an svg element started right after </>")
            << QString(u"<svg>"_s + u"</><g></g>"_s.repeated(5000) + tail) << too_deep;
        // The x is moved out of the table and no longer open once the cell starts. Its end tag
        // thus closes nothing, and table, cell and span stay open in each round.
        QTest::addRow("an element moved out of a table closes at its cell")
            << u"<table><x><td><span></x>"_s.repeated(600) + tail << too_deep;
        QTest::addRow("a template of table parts closes what it moved out")
            << u"<template><tr><x><td><span></x>"_s.repeated(600) + tail << too_deep;
        QTest::addRow("table cells close what was left open in them")
            << QString(u"<table>"_s + u"<tr><td><div><span>a<td><form><p>b<th><x>"_s.repeated(5000) +
                       u"<caption><ul>c</table>"_s + tail)
            << QString();
        // The span makes the template read its content as a body, where td and tr are dropped. If
        // a tr cleared the open elements instead, the 1000 div would never add up.
        QTest::addRow("a template read as a body keeps its content at table parts")
            << QString(u"<table><td><template><span><td>"_s + u"<div><tr>"_s.repeated(1000) + tail)
            << too_deep;
        // A table can't start directly between rows, so the new tag first ends the open table and
        // takes the stray div with it.
        QTest::addRow("a table started between rows ends the open one")
            << u"<table><caption>c</caption><tr><td>a</td></tr><div>b"_s.repeated(5000) + tail << QString();
        // The first div end tag closes the div and the span; later ones find nothing. The p and br
        // end tags do create elements, but with li and hr that makes about 20,000, well under the
        // element limit.
        QTest::addRow("misplaced tags on a shallow page")
            << QString(u"<div><span>"_s + u"</x></div></p></br><li><hr></i>"_s.repeated(5000) + tail)
            << QString();
    }

    void nesting_follows_the_parser()
    {
        QFETCH(QString, html);
        QFETCH(QString, refusal);
        if (!refusal.isEmpty()) {
            QCOMPARE(refused(html), refusal);
            return;
        }
        const ImageLookup lookup = net::first_image_source(html);
        QCOMPARE(lookup.result, ImageLookup::Result::Source);
        QCOMPARE(lookup.src, QStringLiteral("cover"));
        QCOMPARE(net::spoiler_link_hrefs(html), Hrefs{u"part"_s});
    }

    // The parser's time or memory grows with each of these far faster than
    // with the page's size; each is refused after a linear pass.
    void refused_pages_data()
    {
        QTest::addColumn<QString>("html");
        QTest::addColumn<QString>("refusal");
        QTest::addRow("3 MB of a") << u"<a>"_s.repeated(1'000'000)
                                   << QStringLiteral("the page has too many elements (more than 100000)");
        // Comments count towards the element limit too, so 100,001 of them are one too many.
        QTest::addRow("100,001 comments")
            << u"<!---->"_s.repeated(100'001)
            << QStringLiteral("the page has too many elements (more than 100000)");
        // All 257 attributes share one name. They count as written, although a parser keeps just
        // the first of a repeated name.
        QTest::addRow("an element with 257 attributes")
            << QString(u"<p"_s + u" a=\"1\""_s.repeated(257) + u">"_s)
            << QStringLiteral("the page has an element with more than 256 attributes");
        // 801 tags of 250 attributes give 200,250 in total, while each tag stays under 256 and the
        // tags are few. Only the sum can trigger the refusal.
        QString many;
        for (int i = 0; i < 801; ++i)
            many += u"<p"_s + u" a"_s.repeated(250) + u'>';
        QTest::addRow("200,250 attributes")
            << many << QStringLiteral("the page has too many attributes (more than 200000)");
        // An end tag that closes nothing may still make an element.
        for (const char *tag : {"p", "br"}) {
            QTest::addRow("100,001 </%s>", tag)
                << QString(u"<body>"_s + QString(u"</"_s + QLatin1StringView(tag) + u'>').repeated(100'001))
                << QStringLiteral("the page has too many elements (more than 100000)");
        }
        // Each of these searches every open level and closes nothing.
        const QString deep_span = u"<span>"_s.repeated(999);
        // The work is counted as levels searched: 2100 tags under 999 open span make 2,097,900,
        // just past 2,000,000, while the depth stays within its own limit.
        const QString searched = QStringLiteral(
            "the page has too many misplaced tags for its nesting (more than 2000000 levels searched)");
        QTest::addRow("stray end tags under 998 levels of svg and math")
            << QString(u"<svg><math>"_s.repeated(499) + u"</x>"_s.repeated(2100)) << searched;
        for (const char *tags : {"</div>", "</b>", "</p>", "<hr>", "<li></li>", "<button></button>"})
            QTest::addRow("%s under 999 levels", tags)
                << deep_span + QLatin1StringView(tags).toString().repeated(2100) << searched;
        // After a col the template drops the script tag, so no script text begins and the 2100 end
        // tags must be counted as tags.
        QTest::addRow("stray end tags after a script dropped in a template of columns")
            << QString(u"<span>"_s.repeated(998) + u"<template><col><script>"_s + u"</x>"_s.repeated(2100))
            << searched;
        // The end of the cell closes the x, the span are moved out of the table.
        QTest::addRow("stray end tags under span moved out of a table")
            << QString(u"<table><td>"_s + u"<x>"_s.repeated(998) + u"</td>"_s +
                       u"<span></x>"_s.repeated(998) + u"</x>"_s.repeated(1600))
            << searched;
    }

    void refused_pages()
    {
        QFETCH(QString, html);
        QFETCH(QString, refusal);
        QCOMPARE(refused(html), refusal);
    }

    // Formatting elements closed with their block are opened again for the
    // next text, ever deeper: the linear pass sees shallow nesting, while the
    // parse alone takes longer than a test may run.
    void parse_ends_on_time_abort_or_memory()
    {
        // The differing x values matter: a parser keeps at most three identical formatting
        // elements for reopening, but these 100 are distinct. With 900 * 101 = 90,900 start tags,
        // the page stays below the element limit and reaches the parser.
        QString reopened;
        for (int repeat = 0; repeat < 900; ++repeat) {
            reopened += u"<div>"_s;
            for (int b = 0; b < 100; ++b)
                reopened += u"<b x="_s + QString::number(b) + u'>';
            reopened += u"</div>x"_s;
        }
        using Clock = std::chrono::steady_clock;
        QElapsedTimer clock;
        clock.start();
        net::ParseLimits limits;
        // An absolute point in time, so the second query run by refused starts with the deadline
        // already past and gives up too.
        limits.deadline = Clock::now() + std::chrono::milliseconds(200);
        QCOMPARE(refused(reopened, limits), QStringLiteral("the page took too long to read"));
        // A generous margin for slow machines; it just has to show that the parse was cut short.
        QVERIFY2(clock.elapsed() < 20'000, QByteArray::number(clock.elapsed()).constData());

        std::atomic<bool> abort{false};
        // Clears the deadline, which would otherwise end the parse before the flag does.
        limits = {};
        limits.abort = &abort;
        std::thread closer([&abort] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            abort.store(true);
        });
        clock.start();
        const QString aborted = refused(reopened, limits);
        // Joined before the first check: a failing QCOMPARE returns from the function, and
        // destroying a thread that is still joinable ends the process.
        closer.join();
        QCOMPARE(aborted, QStringLiteral("reading the page was aborted"));
        QVERIFY2(clock.elapsed() < 20'000, QByteArray::number(clock.elapsed()).constData());

        limits = {};
        // The page has 20,000 * 11 = 220,000 characters and breaks no count limit, so it is the
        // memory taken for reading it that exceeds 1 MiB.
        limits.memory = 1024 * 1024;
        QCOMPARE(refused(u"<p>text</p>"_s.repeated(20'000), limits),
                 QStringLiteral("the page needs more than 1 MiB to read"));
    }

private:
    // The refusal both queries give; empty when either reads the page.
    static QString refused(const QString &html, const net::ParseLimits &limits = {})
    {
        // Kept apart so that a query which refuses doesn't keep the other from running. Only Error
        // is caught; other exceptions reach the test.
        QString image_refusal;
        QString links_refusal;
        try {
            net::first_image_source(html, limits);
        } catch (const Error &error) {
            image_refusal = error.message();
        }
        try {
            net::spoiler_link_hrefs(html, limits);
        } catch (const Error &error) {
            links_refusal = error.message();
        }
        // Equal messages are returned once, and two empty ones as an empty string. Differing ones
        // are joined, so that the caller's comparison fails and its output shows what each query
        // said.
        return image_refusal == links_refusal ? image_refusal : image_refusal + u" / "_s + links_refusal;
    }
};

QTEST_GUILESS_MAIN(TestHtml)
#include "tst_html.moc"
