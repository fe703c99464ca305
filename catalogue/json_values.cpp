// The raw texts a JsonHandler is handed, read as values: a string's escapes
// decoded, a number literal judged zero or not.

#include "catalogue/json_chars.h"
#include "catalogue/json_reader.h"

#include <QStringDecoder>

#include <algorithm>
#include <charconv>
#include <cstring>

using json_chars::hex_value;
using json_chars::is_digit;

namespace {

using Byte = unsigned char;

// Gathers the bits of all bytes and tests once at the end, as any byte from 0x80 up leaves its top
// bit set.
bool is_ascii_text(QByteArrayView bytes)
{
    const char *data = bytes.data();
    const qsizetype size = bytes.size();
    quint64 high_bits = 0;
    qsizetype i = 0;
    for (; i + 8 <= size; i += 8) {
        quint64 word;
        // memcpy, because the bytes need not be aligned for a quint64.
        std::memcpy(&word, data + i, 8);
        high_bits |= word;
    }
    for (; i < size; ++i)
        high_bits |= Byte(data[i]);
    return (high_bits & 0x8080808080808080ULL) == 0;
}

// QString::fromUtf8 drops a leading U+FEFF as a byte-order mark, but inside
// a string it is text like any other. ASCII, by far the most common, needs
// no decoder.
QString utf8_text(QByteArrayView bytes)
{
    if (!bytes.isEmpty() && is_ascii_text(bytes))
        return QString::fromLatin1(bytes);
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    return decoder.decode(bytes);
}

// Expects hex digits that the parser has already checked, as hex_value() would give -1 for others.
// "00e9" becomes 14 * 16 + 9 = 0xE9.
char16_t read_hex4(QByteArrayView digits)
{
    char16_t unit = 0;
    for (const char c : digits)
        unit = char16_t(unit * 16 + hex_value(c));
    return unit;
}

} // namespace

// Relies on the parser's checks: each backslash is followed by a complete escape, so the reads
// after it stay within raw.
QString decode_json_string(QByteArrayView raw)
{
    qsizetype escape = raw.indexOf('\\');
    if (escape < 0)
        return utf8_text(raw);
    QString result;
    // Enough for the whole result: neither an escape nor a UTF-8 sequence yields more UTF-16 units
    // than it has bytes.
    result.reserve(raw.size());
    qsizetype plain_begin = 0;
    while (escape >= 0) {
        result += utf8_text(raw.sliced(plain_begin, escape - plain_begin));
        const char kind = raw[escape + 1];
        qsizetype next = escape + 2;
        switch (kind) {
        case 'b':
            result += u'\b';
            break;
        case 'f':
            result += u'\f';
            break;
        case 'n':
            result += u'\n';
            break;
        case 'r':
            result += u'\r';
            break;
        case 't':
            result += u'\t';
            break;
        case 'u': {
            const char16_t unit = read_hex4(raw.sliced(escape + 2, 4));
            next = escape + 6;
            if (QChar::isHighSurrogate(unit) && raw.size() >= next + 6 && raw[next] == '\\' &&
                raw[next + 1] == 'u') {
                const char16_t low = read_hex4(raw.sliced(next + 2, 4));
                if (QChar::isLowSurrogate(low)) {
                    result += QChar(unit);
                    result += QChar(low);
                    next += 6;
                    break;
                }
            }
            result += QChar::isSurrogate(unit) ? QChar(QChar::ReplacementCharacter) : QChar(unit);
            break;
        }
        default: // '"', '\\' and '/' stand for themselves
            result += QLatin1Char(kind);
            break;
        }
        // The search resumes behind the whole escape; otherwise the second backslash of an escaped
        // backslash would be taken for the start of another.
        plain_begin = next;
        escape = raw.indexOf('\\', next);
    }
    result += utf8_text(raw.sliced(plain_begin));
    return result;
}

bool json_number_is_zero(QByteArrayView raw)
{
    // Neither word has digits for the code below to judge; endsWith also covers "-Infinity".
    if (raw.endsWith("NaN") || raw.endsWith("Infinity"))
        return false;
    double value = 0;
    const auto [end, status] = std::from_chars(raw.data(), raw.data() + raw.size(), value);
    Q_UNUSED(end);
    if (status == std::errc())
        return value == 0;
    // Out of a double's range: the decimal exponent of the first significant
    // digit tells an overflow (infinity) from an underflow (zero).
    qsizetype i = raw.startsWith('-') ? 1 : 0;
    // Starts one below the units place. Each zero after the point lowers it, so 0.001 gives -3;
    // each integer digit raises it, so 123 gives 2.
    long long exponent = -1;
    bool fraction = false;
    for (; i < raw.size() && raw[i] != 'e' && raw[i] != 'E'; ++i) {
        if (raw[i] == '.')
            fraction = true;
        else if (raw[i] != '0')
            break;
        else if (fraction)
            --exponent;
    }
    if (!fraction) {
        for (; i < raw.size() && is_digit(raw[i]); ++i)
            ++exponent;
    }
    // A literal holds at most one exponent mark, so at least one of the searches gives -1 and the
    // larger result is the mark's place.
    const qsizetype e = std::max(raw.indexOf('e'), raw.indexOf('E'));
    if (e >= 0) {
        qsizetype k = e + 1;
        const bool negative = raw[k] == '-';
        if (raw[k] == '+' || raw[k] == '-')
            ++k;
        long long written = 0;
        // The cap keeps a very long exponent from overflowing written.
        for (; k < raw.size(); ++k)
            written = std::min<long long>(written * 10 + (raw[k] - '0'), 1'000'000'000'000LL);
        exponent += negative ? -written : written;
    }
    // "1e-400" comes to 0 - 400 and reads as zero; "1e400" comes to 400 and does not.
    return exponent < 0;
}
