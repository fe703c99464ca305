/*
 * Lower-cases UTF-16 text, by a plain loop for ASCII and otherwise through ICU with Qt's mapping
 * as the fallback, and counts or repairs surrogates.
 */
#include "base/text.h"

#include <unicode/casemap.h>

#include <limits>

namespace {

QString ascii_lower(QStringView text)
{
    QString result = text.toString();
    for (QChar &c : result) {
        if (c >= u'A' && c <= u'Z')
            c = QChar(c.unicode() + (u'a' - u'A'));
    }
    return result;
}

} // namespace

bool is_ascii(QStringView text)
{
    for (const QChar c : text) {
        if (c.unicode() >= 0x80)
            return false;
    }
    return true;
}

qsizetype code_point_count(QStringView text)
{
    qsizetype count = text.size();
    for (qsizetype i = 0; i + 1 < text.size(); ++i) {
        if (text[i].isHighSurrogate() && text[i + 1].isLowSurrogate()) {
            // One less per pair: "a" and a pair are 3 units, so 2; a lone surrogate still counts
            // as one.
            --count;
            ++i;
        }
    }
    return count;
}

QString full_lower_case(QStringView text)
{
    if (is_ascii(text))
        return ascii_lower(text);
    // Lower-casing at most doubles the length (U+0130); retried if not.
    constexpr qsizetype largest = std::numeric_limits<int32_t>::max() / 2;
    // ICU takes lengths as int32_t, so the doubled size must fit in one.
    if (text.size() > largest)
        return text.toString().toLower();
    QString result(text.size() * 2, Qt::Uninitialized);
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Fresh for each attempt, as ICU does nothing when handed a status that already holds a
        // failure.
        UErrorCode status = U_ZERO_ERROR;
        const int32_t length = icu::CaseMap::toLower(
            "", 0, reinterpret_cast<const char16_t *>(text.utf16()), int32_t(text.size()),
            reinterpret_cast<char16_t *>(result.data()), int32_t(result.size()), nullptr, status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            // On overflow ICU returns the full length needed.
            result.resize(length);
            continue;
        }
        if (U_FAILURE(status))
            break;
        result.resize(length);
        return result;
    }
    return text.toString().toLower();
}

QString with_lone_surrogates_replaced(const QString &text)
{
    // Shares the argument's data until a replacement writes to it.
    QString result = text;
    for (qsizetype i = 0; i < result.size(); ++i) {
        const QChar c = result.at(i);
        if (!c.isSurrogate())
            continue;
        // A pair is stepped over whole, or its low half would next look unpaired and be replaced.
        if (c.isHighSurrogate() && i + 1 < result.size() && result.at(i + 1).isLowSurrogate())
            ++i;
        else
            result[i] = QChar::ReplacementCharacter;
    }
    return result;
}
