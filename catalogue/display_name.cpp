#include "catalogue/display_name.h"

#include "base/text.h"

#include <QRegularExpression>
#include <QStringBuilder>

#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf16.h>

#include <arpa/inet.h>

#include <optional>

namespace {

// Small words that stay in lower case wherever they stand.
const QStringList minor_title_words{
    QStringLiteral("of"), QStringLiteral("the"), QStringLiteral("and"),
    QStringLiteral("in"), QStringLiteral("on"),  QStringLiteral("at"),
    QStringLiteral("to"), QStringLiteral("for"), QStringLiteral("with"),
};

QString unknown_game()
{
    return QStringLiteral("Unknown Game");
}

// \d, \w and \b take their Unicode meaning, not the ASCII one.
QRegularExpression unicode_pattern(const QString &pattern)
{
    return QRegularExpression(pattern, QRegularExpression::UseUnicodePropertiesOption);
}

const QRegularExpression &version_tag()
{
    static const QRegularExpression pattern = unicode_pattern(QStringLiteral(R"(\bv\d+[\.\d]*\b)"));
    return pattern;
}

const QRegularExpression &four_digit_word()
{
    static const QRegularExpression pattern = unicode_pattern(QStringLiteral(R"(\b\d{4}\b)"));
    return pattern;
}

// Unicode's White_Space property spelled out: \s also matches U+180E, which
// is a format character, not a space.
const QRegularExpression &white_space_run()
{
    static const QRegularExpression pattern(QStringLiteral(R"([\x{9}-\x{D}\x{20}\x{85}\x{A0}\x{1680})"
                                                           R"(\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F})"
                                                           R"(\x{205F}\x{3000}]+)"));
    return pattern;
}

// RFC 3986, appendix B: splits any text into the five parts of a URI
// reference without judging or decoding them.
const QRegularExpression &uri_reference()
{
    static const QRegularExpression pattern(
        QStringLiteral(R"(^(([^:/?#]+):)?(//([^/?#]*))?([^?#]*)(\?([^#]*))?(#(.*))?)"),
        QRegularExpression::DotMatchesEverythingOption);
    return pattern;
}

char32_t code_point_at(QStringView text, qsizetype index)
{
    if (text[index].isHighSurrogate() && index + 1 < text.size() && text[index + 1].isLowSurrogate())
        return QChar::surrogateToUcs4(text[index], text[index + 1]);
    return text[index].unicode();
}

// Not QString::fromUcs4, which takes a lone U+FEFF for a byte-order mark
// and drops it.
QString from_code_point(char32_t code_point)
{
    return QStringView(QChar::fromUcs4(code_point)).toString();
}

// The title-case mapping of one character on its own, which may be longer
// than one character ("ß" gives "Ss").
QString title_case(char32_t code_point)
{
    if (code_point < 0x80) {
        const char ascii = char(code_point);
        return QString(QLatin1Char(ascii >= 'a' && ascii <= 'z' ? char(ascii - 'a' + 'A') : ascii));
    }
    char16_t source[2];
    int32_t source_length = 0;
    U16_APPEND_UNSAFE(source, source_length, code_point);
    char16_t mapped[8];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = icu::CaseMap::toTitle(
        "", U_TITLECASE_WHOLE_STRING | U_TITLECASE_NO_BREAK_ADJUSTMENT | U_TITLECASE_NO_LOWERCASE, nullptr,
        source, source_length, mapped, 8, nullptr, status);
    if (U_FAILURE(status))
        return from_code_point(code_point);
    return QString(reinterpret_cast<const QChar *>(mapped), length);
}

// First character in title case, the rest in lower case; the word is
// lower-cased as a whole so that a closing sigma comes out final.
QString capitalize(QStringView word, const QString &lower)
{
    const qsizetype first_length = code_point_at(word, 0) > 0xFFFF ? 2 : 1;
    const qsizetype lower_first_length = full_lower_case(word.first(first_length)).size();
    return title_case(code_point_at(word, 0)) % QStringView(lower).sliced(lower_first_length);
}

bool is_cased(char32_t code_point)
{
    return u_hasBinaryProperty(UChar32(code_point), UCHAR_CASED);
}

bool is_case_ignorable(char32_t code_point)
{
    return u_hasBinaryProperty(UChar32(code_point), UCHAR_CASE_IGNORABLE);
}

// Unicode's Final_Sigma context for the character at index.
bool ends_word(const QList<uint> &text, qsizetype index)
{
    qsizetype before = index - 1;
    while (before >= 0 && is_case_ignorable(text[before]))
        --before;
    if (before < 0 || !is_cased(text[before]))
        return false;
    qsizetype after = index + 1;
    while (after < text.size() && is_case_ignorable(text[after]))
        ++after;
    return after == text.size() || !is_cased(text[after]);
}

// Title-cases character by character: a character that follows a cased
// character goes to lower case, any other to title case.
QString title_case_by_cased_property(const QString &text)
{
    const QList<uint> code_points = text.toUcs4();
    QString result;
    result.reserve(text.size());
    bool previous_is_cased = false;
    for (qsizetype i = 0; i < code_points.size(); ++i) {
        const char32_t c = code_points[i];
        if (!previous_is_cased)
            result += title_case(c);
        else if (c == 0x03A3)
            result += QChar(ends_word(code_points, i) ? 0x03C2 : 0x03C3);
        else
            result += full_lower_case(from_code_point(c));
        previous_is_cased = is_cased(c);
    }
    return result;
}

// scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
bool is_scheme(QStringView text)
{
    if (text.isEmpty() || !is_ascii(text) || !text.front().isLetter())
        return false;
    for (const QChar c : text) {
        if (!c.isLetterOrNumber() && c != u'+' && c != u'-' && c != u'.')
            return false;
    }
    return true;
}

bool is_ipv6_address(QStringView text)
{
    in6_addr parsed;
    return is_ascii(text) && !text.contains(QChar(0)) &&
           inet_pton(AF_INET6, text.toLatin1().constData(), &parsed) == 1;
}

// Brackets pair up, each "[" with the next "]", and enclose IPv6 addresses
// only.
bool brackets_hold_ipv6(QStringView authority)
{
    qsizetype from = 0;
    for (;;) {
        const qsizetype open = authority.indexOf(u'[', from);
        const qsizetype close = authority.indexOf(u']', from);
        if (open < 0)
            return close < 0;
        if (close < open || !is_ipv6_address(authority.sliced(open + 1, close - open - 1)))
            return false;
        from = close + 1;
    }
}

// The path of an address, or nothing when its host part is malformed.
std::optional<QString> address_path(const QString &address)
{
    const QRegularExpressionMatch parts = uri_reference().match(address);
    QString authority = parts.captured(4);
    QString path = parts.captured(5);
    if (parts.hasCaptured(2) && !is_scheme(parts.capturedView(2))) {
        // Without a well-formed scheme the text is a relative reference: as it
        // begins with "http", it has no authority and its path runs to ? or #.
        authority.clear();
        qsizetype end = 0;
        while (end < address.size() && address[end] != u'?' && address[end] != u'#')
            ++end;
        path = address.left(end);
    }
    if (!brackets_hold_ipv6(authority))
        return std::nullopt;
    // ";params" belong to the last segment only.
    const qsizetype parameters = path.indexOf(u';', path.lastIndexOf(u'/') + 1);
    if (parameters >= 0)
        path.truncate(parameters);
    return path;
}

} // namespace

QString display_name(const QString &url_path)
{
    if (url_path.isEmpty())
        return unknown_game();
    const QString input = with_lone_surrogates_replaced(url_path);
    QString path = input;
    if (input.startsWith(u"http")) {
        const std::optional<QString> address = address_path(input);
        if (!address) {
            QString text = input;
            text.replace(u'-', u' ').replace(u'_', u' ');
            return title_case_by_cased_property(text);
        }
        path = *address;
    }

    qsizetype begin = 0;
    qsizetype end = path.size();
    while (begin < end && path[begin] == u'/')
        ++begin;
    while (end > begin && path[end - 1] == u'/')
        --end;
    QString text = path.sliced(begin, end - begin);
    text.replace(u'-', u' ').replace(u'_', u' ');
    text.remove(version_tag());
    text.remove(four_digit_word());
    text.replace(white_space_run(), QStringLiteral(" "));

    QString result;
    const QList<QStringView> words = QStringView(text).split(u' ', Qt::SkipEmptyParts);
    for (const QStringView word : words) {
        if (!result.isEmpty())
            result += u' ';
        const QString lower = full_lower_case(word);
        result += minor_title_words.contains(lower) ? lower : capitalize(word, lower);
    }
    return result.isEmpty() ? unknown_game() : result;
}
