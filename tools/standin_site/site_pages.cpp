#include "site_pages.h"

#include <QUrl>

namespace {

constexpr auto style = R"(<style>
body { margin: 0; font-family: sans-serif; background: #f4f4f5; color: #18181b; }
header { background: #1e293b; color: #f8fafc; padding: 12px 24px; }
header a { color: #f8fafc; margin-right: 16px; text-decoration: none; }
main { max-width: 960px; margin: 24px auto; background: #fff; padding: 24px; }
img { max-width: 100%; height: auto; }
.su-spoiler { border: 1px solid #d4d4d8; margin: 12px 0; }
.su-spoiler-title { background: #e4e4e7; padding: 8px 12px; font-weight: bold; }
.su-spoiler-content { padding: 8px 12px; line-height: 1.8; }
</style>)";

QString escaped(const QString &text)
{
    return text.toHtmlEscaped();
}

// Percent-encodes a path but keeps its slashes, so "a b/c" becomes "a%20b/c" and still reads as
// two segments. Callers escape the result again for the HTML attribute.
QString path_in_url(const QString &path)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(path, "/"));
}

// The id alone names the part to the server, since browsers do not send what follows '#'; the file
// name there is for whoever reads the link. Returned unescaped, so callers pass it through
// escaped().
QString part_link(const StandinPart &part, const QString &origin)
{
    return origin % u"/f/" % QLatin1StringView(part.id) % u'#' % part.file_name;
}

// Counts in binary units although it writes MB: 5242880 bytes gives "5.0 MB".
QString size_text(qint64 bytes)
{
    return QString::number(double(bytes) / (1024 * 1024), 'f', 1) % u" MB";
}

// Escapes the title itself but inserts header and body as they are. Callers therefore pass a plain
// title and must have escaped any text inside the body, or a name with '<' or '&' would break the
// markup.
QString page(QStringView header, const QString &title, const QString &body)
{
    return u"<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" %
           escaped(title) % u"</title>\n" % QLatin1StringView(style) % u"\n</head>\n<body>\n<header>" %
           header % u"</header>\n<main>\n" % body % u"</main>\n</body>\n</html>\n";
}

constexpr QStringView catalogue_header =
    u"<a href=\"/\">Stand-in catalogue</a> <a href=\"/\">All games</a> <a href=\"/#about\">About</a>";
constexpr QStringView file_host_header = u"<a href=\"/premium\">Stand-in file host</a>";

} // namespace

QByteArray index_page(const SitePlan &plan)
{
    QString body = QStringLiteral("<h1>All games</h1>\n<ul>\n");
    for (const StandinGame &game : plan.games())
        body += u"<li><a href=\"/" % escaped(path_in_url(game.path)) % u"\">" % escaped(game.title) %
                u"</a></li>\n";
    body += u"</ul>\n<p id=\"about\">Generated pages for trying the installer without the internet.</p>\n";
    return page(catalogue_header, QStringLiteral("Stand-in catalogue"), body).toUtf8();
}

QByteArray game_page(const StandinGame &game, const QString &origin)
{
    // Escaped once for use in the body. The call to page() at the end takes the raw game.title
    // instead, as escaping it twice would show "&amp;amp;" for an ampersand.
    const QString title = escaped(game.title);
    QString body = u"<h1>" % title % u"</h1>\n";
    if (game.has_cover)
        body += u"<p><img src=\"" % escaped(origin) % u"/covers/" % escaped(path_in_url(game.path)) %
                u".png\" width=\"1280\" height=\"720\" alt=\"" % title % u"\"></p>\n";
    body += u"<p>" % title % u" comes in " % QString::number(game.parts.size() - 1) %
            u" parts. Download all of them into one folder, then extract the first.</p>\n";

    // A file-host address outside every section: not a part.
    body += u"<p>Full game in one file (outside the part lists): <a href=\"" % escaped(origin) % u"/f/" %
            QLatin1StringView(game.stray_id) % u'#' % escaped(game.stem) % u"_full.iso\">" %
            escaped(game.stem) % u"_full.iso</a></p>\n";

    body += u"<div class=\"su-spoiler su-spoiler-style-default\">\n<div class=\"su-spoiler-title\">Game "
            u"files</div>\n"
            u"<div class=\"su-spoiler-content su-u-clearfix su-u-trim\">\n";
    // The list is walked twice, here for the required parts and below for the optional ones, so
    // each part lands in exactly one section and keeps its order there.
    for (const StandinPart &part : game.parts) {
        if (!part.optional)
            body += u"<a href=\"" % escaped(part_link(part, origin)) % u"\">" % escaped(part.file_name) %
                    u"</a> (" % size_text(part.size) % u")<br>\n";
    }
    body += u"</div>\n</div>\n";

    body += u"<div class=\"su-spoiler su-spoiler-closed\">\n<div class=\"su-spoiler-title\">Extras</div>\n"
            u"<div class=\"su-spoiler-content\">\n<ul>\n";
    for (const StandinPart &part : game.parts) {
        // Written as some sites do, with white space around the address.
        if (part.optional)
            body += u"<li><a href=\" " % escaped(part_link(part, origin)) % u"\n\">" %
                    escaped(part.file_name) % u"</a> (" % size_text(part.size) % u", optional)</li>\n";
    }
    // Another host inside a section: not a part either.
    body += u"<li><a href=\"https://mirror.example/" % escaped(path_in_url(game.path)) %
            u"/all-parts.zip\">Mirror (another host)</a></li>\n</ul>\n</div>\n</div>\n";

    // A section without any file-host address; its one link leads to the about paragraph that
    // index_page() marks with that id.
    body += u"<div class=\"su-spoiler su-spoiler-closed\">\n<div class=\"su-spoiler-title\">How to "
            u"install</div>\n"
            u"<div class=\"su-spoiler-content\">\n<p>Extract the first part with any archiver; the others "
            u"follow. "
            u"Questions go to the <a href=\"/#about\">site's page</a>.</p>\n</div>\n</div>\n";
    return page(catalogue_header, game.title % u" Free Download", body).toUtf8();
}

QByteArray file_host_page(const StandinPart &part, const QString &origin)
{
    // Plain address characters only, so the script needs no escaping.
    const QString address = origin % u"/dl/" % QLatin1StringView(part.id);
    // The download address stands only in the script, not in a link, so a client has to run or
    // read the script to find it. A browser opens it after 2000 ms.
    const QString body = u"<h1>" % escaped(part.file_name) % u"</h1>\n<p>Size: " % size_text(part.size) %
                         u"</p>\n<p><a href=\"/premium\">Faster with a premium account</a></p>\n"
                         u"<p>Your download starts in a moment.</p>\n<script>\n"
                         u"setTimeout(function () { window.open(\"" %
                         address % u"\") }, 2000);\n</script>\n";
    return page(file_host_header, part.file_name % u" - stand-in file host", body).toUtf8();
}

QByteArray not_found_page()
{
    return page(catalogue_header, QStringLiteral("Not found"), QStringLiteral("<h1>Not found</h1>\n"))
        .toUtf8();
}
