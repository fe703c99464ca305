// Title-casing by the Unicode case properties, one character at a time,
// for names that are not plain ASCII and for addresses that do not split.

#include "catalogue/title_case.h"

#include "base/text.h"

#include <QList>
#include <QStringBuilder>

#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf16.h>

namespace {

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

} // namespace

namespace name_rules {

QString capitalize(QStringView word, const QString &lower)
{
    const qsizetype first_length = code_point_at(word, 0) > 0xFFFF ? 2 : 1;
    const qsizetype lower_first_length = full_lower_case(word.first(first_length)).size();
    return title_case(code_point_at(word, 0)) % QStringView(lower).sliced(lower_first_length);
}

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

} // namespace name_rules
