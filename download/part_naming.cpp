/*
 * Turns part links into local file names, and measures and words file sizes. extract_filename
 * picks the required or the optional naming rule, puts a fallback name in place of a thrown error,
 * and passes either result through confined, so that no separator survives whichever way the name
 * arose. link_is_optional looks only at the display name, not at the whole link. No state is kept
 * between calls, but complete_file_size reads the disk and a naming failure prints to stdout.
 */
#include "download/part_naming.h"

#include "base/error.h"
#include "base/text.h"

#include <QFileInfo>
#include <QStringBuilder>
#include <QStringList>

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <exception>

namespace {

constexpr qsizetype min_display_name_length = 5;
// Fragments and segments need more than 2 characters to name an optional file.
constexpr qsizetype min_optional_name_length = 3;

QString optional_fallback_name()
{
    return QStringLiteral("optional_file.zip");
}

bool long_enough(QStringView name)
{
    return code_point_count(name) >= min_optional_name_length;
}

bool is_letter_or_digit(char32_t code_point)
{
    // The macro turns the character's category into one bit, tested against all letter and all
    // number categories. Combining marks belong to neither, so they are dropped.
    return (U_GET_GC_MASK(static_cast<UChar32>(code_point)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

// Letters, digits (any script), space, "-" and "_", without outer spaces.
QString cleaned_game_name(const QString &game_name)
{
    QString kept;
    kept.reserve(game_name.size());
    for (qsizetype i = 0; i < game_name.size();) {
        char32_t code_point = game_name[i].unicode();
        qsizetype units = 1;
        // A surrogate pair is judged as one character, so that letters beyond U+FFFF are kept
        // whole. A lone surrogate is no letter and is dropped.
        if (game_name[i].isHighSurrogate() && i + 1 < game_name.size() && game_name[i + 1].isLowSurrogate()) {
            code_point = QChar::surrogateToUcs4(game_name[i], game_name[i + 1]);
            units = 2;
        }
        if (is_letter_or_digit(code_point) || code_point == U' ' || code_point == U'-' || code_point == U'_')
            kept.append(QStringView(game_name).sliced(i, units));
        i += units;
    }
    qsizetype first = 0;
    qsizetype last = kept.size();
    while (first < last && kept[first] == u' ')
        ++first;
    while (last > first && kept[last - 1] == u' ')
        --last;
    return kept.sliced(first, last - first);
}

QString required_name(const QString &url, const QString &game_name)
{
    const qsizetype underscore = url.lastIndexOf(u'_');
    QString piece = underscore >= 0 ? url.sliced(underscore + 1) : url.sliced(url.lastIndexOf(u'/') + 1);
    // Empty when the link ends in the separator, equal to the link when it has none.
    if (piece.isEmpty() || piece == url)
        piece = QStringLiteral("part.zip");
    return cleaned_game_name(game_name) % u'_' % piece;
}

QString with_extension(QStringView name)
{
    // A dot anywhere counts as an extension: "v1.2" stays as it is, "v1" becomes "v1.zip".
    if (name.contains(u'.'))
        return name.toString();
    return name % u".zip";
}

QString optional_name(const QString &url, const QString &domain)
{
    const qsizetype hash = url.lastIndexOf(u'#');
    if (hash >= 0) {
        const QStringView fragment = QStringView(url).sliced(hash + 1);
        // A fragment of one or two characters is passed over, and the path is searched instead.
        if (long_enough(fragment))
            return with_extension(fragment);
    }

    QStringView stripped = url;
    if (const qsizetype first_hash = stripped.indexOf(u'#'); first_hash >= 0)
        stripped.truncate(first_hash);
    if (const qsizetype first_query = stripped.indexOf(u'?'); first_query >= 0)
        stripped.truncate(first_query);
    const QList<QStringView> segments = stripped.split(u'/');

    // An empty domain would match every empty piece: nothing to name by.
    if (domain.isEmpty())
        throw Error(QStringLiteral("the file host domain is empty"));
    const auto ignored = [&domain](QStringView segment) {
        return segment == u"http:" || segment == u"https:" || segment == u"www." || segment == domain ||
               segment == u"download";
    };
    const auto usable = [&ignored](QStringView segment) { return !segment.isEmpty() && !ignored(segment); };

    for (auto segment = segments.crbegin(); segment != segments.crend(); ++segment) {
        if (usable(*segment) && long_enough(*segment))
            return with_extension(*segment);
    }
    // Only an ignored segment can get here; it still names the file ("download.zip").
    const QStringView last = segments.last();
    // A link that is nothing but this word, such as a bare "download", does not name the file and
    // ends at the fallback name.
    if (!last.isEmpty() && last != url && long_enough(last))
        return with_extension(last);
    for (auto segment = segments.crbegin(); segment != segments.crend(); ++segment) {
        if (usable(*segment))
            return with_extension(*segment);
    }
    return optional_fallback_name();
}

// The name must denote one file directly inside the download folder: no
// separators, no "." or "..", and no NUL, which would cut the path short.
QString confined(QString name)
{
    // Each character is replaced one for one, so a name that is not empty stays so: "a/../b"
    // becomes "a_.._b".
    for (QChar &character : name) {
        if (character == u'/' || character == u'\\' || character == u'\0')
            character = u'_';
    }
    if (name == u"." || name == u"..")
        return optional_fallback_name();
    return name;
}

void report_naming_failure(const std::exception &error)
{
    // Built whole first, so that a single fwrite puts out the line in one piece.
    QByteArray line = "Error in extract_filename: ";
    line += error.what();
    line += '\n';
    std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stdout);
    std::fflush(stdout);
}

} // namespace

QString link_display_name(const QString &link, const QString &fallback)
{
    // Without a slash lastIndexOf gives -1, and the whole link is the name; a link ending in a
    // slash has an empty piece and gets the fallback.
    const QString name = link.sliced(link.lastIndexOf(u'/') + 1);
    return code_point_count(name) < min_display_name_length ? fallback : name;
}

bool link_is_optional(const QString &link)
{
    // The fallback holds no keyword, so a piece too short to display never makes a part optional:
    // "dlc" alone does not, "dlc.zip" does.
    const QString name = full_lower_case(link_display_name(link, QStringLiteral("download_part")));
    return std::ranges::any_of(optional_part_keywords,
                               [&name](QStringView keyword) { return name.contains(keyword); });
}

QString extract_filename(const QString &url, const QString &game_name, bool is_optional,
                         const QString &file_host_domain)
{
    QString name;
    try {
        name = is_optional ? optional_name(url, file_host_domain) : required_name(url, game_name);
    } catch (const std::exception &error) {
        report_naming_failure(error);
        // The game name is used uncleaned here; confined below still takes out its separators.
        name = is_optional ? optional_fallback_name() : game_name % u"_download.zip";
    }
    return confined(std::move(name));
}

std::string_view one_decimal_digits(double value, std::array<char, 32> &buffer)
{
    // to_chars rounds the exact binary value with ties to even (1.25 gives
    // "1.2"); QString::number would round the tie away from zero. 32 chars
    // hold any double below 1e30, far beyond any byte count.
    const auto written =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, 1);
    // The only failure is a value too long for the buffer; the empty view tells format_one_decimal
    // to use QString::number.
    if (written.ec != std::errc())
        return {};
    return {buffer.data(), std::size_t(written.ptr - buffer.data())};
}

QString format_one_decimal(double value)
{
    std::array<char, 32> buffer;
    const std::string_view digits = one_decimal_digits(value, buffer);
    if (digits.empty())
        return QString::number(value, 'f', 1);
    // The view points into the local buffer, so the digits are copied out before returning.
    return QLatin1StringView(digits.data(), qsizetype(digits.size())).toString();
}

QString final_file_path(const QString &download_folder, const QString &file_name)
{
    // The two concatenations have different builder types, so both are converted to QString to
    // share one.
    return download_folder.endsWith(u'/') ? QString(download_folder % file_name)
                                          : QString(download_folder % u'/' % file_name);
}

qint64 complete_file_size(const QString &path)
{
    const QFileInfo existing(path);
    if (!existing.isFile() || existing.size() <= complete_file_threshold)
        return -1;
    return existing.size();
}

QString format_bytes(qint64 bytes_value)
{
    if (bytes_value == 0)
        return QStringLiteral("0 B");
    static constexpr std::array<const char *, 5> units = {"B", "KB", "MB", "GB", "TB"};
    auto value = static_cast<double>(bytes_value);
    std::size_t unit = 0;
    // Stops at TB, however large the value. Rounding comes after scaling, so 1048575 bytes read
    // "1024.0 KB", not "1.0 MB".
    while (value >= 1024 && unit + 1 < units.size()) {
        value /= 1024;
        ++unit;
    }
    return format_one_decimal(value) % u' ' % QLatin1StringView(units[unit]);
}
