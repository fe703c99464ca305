#include "catalogue/display_name.h"

#include "base/text.h"

#include <QRegularExpression>
#include <QStringBuilder>

#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf16.h>

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace {

// Small words that stay in lower case wherever they stand.
constexpr std::array<std::string_view, 9> minor_title_words{"of", "the", "and", "in",  "on",
                                                            "at", "to",  "for", "with"};

bool is_minor_word(std::string_view word)
{
    return std::ranges::find(minor_title_words, word) != minor_title_words.end();
}

bool is_minor_word(QStringView word)
{
    return std::ranges::any_of(minor_title_words, [word](std::string_view minor) {
        return word == QLatin1String(minor.data(), qsizetype(minor.size()));
    });
}

QString unknown_game()
{
    return QStringLiteral("Unknown Game");
}

// \d, \w and \b take their Unicode meaning, not the ASCII one. Each thread
// keeps its own patterns: a QRegularExpression is reentrant, not thread-safe.
QRegularExpression unicode_pattern(const QString &pattern)
{
    return QRegularExpression(pattern, QRegularExpression::UseUnicodePropertiesOption);
}

const QRegularExpression &version_tag()
{
    static thread_local const QRegularExpression pattern =
        unicode_pattern(QStringLiteral(R"(\bv\d+[\.\d]*\b)"));
    return pattern;
}

const QRegularExpression &four_digit_word()
{
    static thread_local const QRegularExpression pattern = unicode_pattern(QStringLiteral(R"(\b\d{4}\b)"));
    return pattern;
}

// Unicode's White_Space property spelled out: \s also matches U+180E, which
// is a format character, not a space.
const QRegularExpression &white_space_run()
{
    static thread_local const QRegularExpression pattern(
        QStringLiteral(R"([\x{9}-\x{D}\x{20}\x{85}\x{A0}\x{1680})"
                       R"(\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F})"
                       R"(\x{205F}\x{3000}]+)"));
    return pattern;
}

// RFC 3986, appendix B: splits any text into the five parts of a URI
// reference without judging or decoding them.
const QRegularExpression &uri_reference()
{
    static thread_local const QRegularExpression pattern(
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

// The same steps for text that is ASCII throughout, by hand. Once '-' and
// '_' are spaces, \w is [A-Za-z0-9], \d is [0-9], and the white space of
// white_space_run() is tab to carriage return and the space.

enum CharClass : unsigned char { letter = 1, digit = 2, space = 4 };

// Looked up rather than tested, as names mix them at random, which branches
// would mispredict. '-' and '_' are the spaces they become.
constexpr std::array<unsigned char, 256> char_classes = [] {
    std::array<unsigned char, 256> classes{};
    for (int c = 0; c < 128; ++c) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
            classes[c] = letter;
        else if (c >= '0' && c <= '9')
            classes[c] = digit;
        else if (c == ' ' || (c >= '\t' && c <= '\r') || c == '-' || c == '_')
            classes[c] = space;
    }
    return classes;
}();

constexpr std::array<char, 256> lower_chars = [] {
    std::array<char, 256> lower{};
    for (int c = 0; c < 256; ++c)
        lower[c] = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return lower;
}();

unsigned char char_class(char c)
{
    return char_classes[static_cast<unsigned char>(c)];
}

bool is_word_char(char c)
{
    return (char_class(c) & (letter | digit)) != 0;
}

bool is_digit_char(char c)
{
    return char_class(c) == digit;
}

bool is_space_char(char c)
{
    return char_class(c) == space;
}

QString latin1(std::string_view text)
{
    return QString::fromLatin1(text.data(), qsizetype(text.size()));
}

// Whether version_tag() can match at all: a "v" before a digit.
bool may_hold_version_tag(std::string_view path)
{
    for (size_t at = path.find('v'); at != std::string_view::npos; at = path.find('v', at + 1)) {
        if (at + 1 < path.size() && is_digit_char(path[at + 1]))
            return true;
    }
    return false;
}

// The path with version_tag() removed, into `out` (as large as the path);
// returns its size. After "v" and a digit, the pattern takes the longest
// run of digits and dots that ends on a word boundary, if there is one.
size_t remove_version_tags(std::string_view path, char *out)
{
    const auto word_at = [path](size_t at) { return at < path.size() && is_word_char(path[at]); };
    size_t size = 0;
    size_t i = 0;
    while (i < path.size()) {
        if (path[i] == 'v' && !(i > 0 && word_at(i - 1)) && i + 1 < path.size() &&
            is_digit_char(path[i + 1])) {
            size_t run_end = i + 2;
            while (run_end < path.size() && (is_digit_char(path[run_end]) || path[run_end] == '.'))
                ++run_end;
            size_t end = run_end;
            // \b at `end`: a word character on one side only.
            while (end >= i + 2 && is_word_char(path[end - 1]) == word_at(end))
                --end;
            if (end >= i + 2) {
                i = end;
                continue;
            }
        }
        out[size++] = path[i++];
    }
    return size;
}

// With four_digit_word() removed (a run of word characters that is exactly
// four digits), the words between runs of white space, each lower-cased
// and, unless it is a small word, with its first letter in capitals; one
// space between them. Written to `out` (as large as the text); returns the
// size.
size_t title_words(std::string_view text, char *out)
{
    size_t size = 0;
    size_t i = 0;
    for (;;) {
        while (i < text.size() && is_space_char(text[i]))
            ++i;
        if (i == text.size())
            return size;
        const size_t before_word = size;
        if (size > 0)
            out[size++] = ' ';
        const size_t word_start = size;
        // Copied as it is read; a word with a digit, which can hold four of
        // them, is copied again with care.
        const size_t begin = i;
        bool has_digit = false;
        for (; i < text.size() && !is_space_char(text[i]); ++i) {
            has_digit |= is_digit_char(text[i]);
            out[size++] = lower_chars[static_cast<unsigned char>(text[i])];
        }
        if (has_digit) {
            size = word_start;
            for (size_t k = begin; k < i;) {
                if (is_word_char(text[k]) && (k == begin || !is_word_char(text[k - 1]))) {
                    size_t run_end = k + 1;
                    while (run_end < i && is_word_char(text[run_end]))
                        ++run_end;
                    if (run_end - k == 4 &&
                        std::all_of(text.begin() + k, text.begin() + run_end, is_digit_char)) {
                        k = run_end;
                        continue;
                    }
                }
                out[size++] = lower_chars[static_cast<unsigned char>(text[k++])];
            }
            if (size == word_start) {
                size = before_word; // nothing was left of it
                continue;
            }
        }
        const char first = out[word_start];
        if (first >= 'a' && first <= 'z' &&
            !is_minor_word(std::string_view(out + word_start, size - word_start)))
            out[word_start] = char(first - 'a' + 'A');
    }
}

// address_path() for an address in ASCII. RFC 3986's pattern ends the
// scheme at the first ':' (when no '/', '?' or '#' comes before it), the
// authority at the first '/', '?' or '#' after "//", and the path at the
// first '?' or '#'.
std::optional<std::string_view> ascii_address_path(std::string_view address)
{
    const size_t scheme_end = address.find_first_of(":/?#");
    const bool has_scheme =
        scheme_end != std::string_view::npos && scheme_end > 0 && address[scheme_end] == ':';
    size_t at = has_scheme ? scheme_end + 1 : 0;
    std::string_view authority;
    if (address.substr(at).starts_with("//")) {
        const size_t end = std::min(address.find_first_of("/?#", at + 2), address.size());
        authority = address.substr(at + 2, end - at - 2);
        at = end;
    }
    std::string_view path =
        address.substr(at, std::min(address.find_first_of("?#", at), address.size()) - at);
    if (has_scheme && !is_scheme(latin1(address.substr(0, scheme_end)))) {
        authority = {};
        path = address.substr(0, std::min(address.find_first_of("?#"), address.size()));
    }
    if (!brackets_hold_ipv6(latin1(authority)))
        return std::nullopt;
    const size_t last_slash = path.rfind('/');
    const size_t parameters = path.find(';', last_slash == std::string_view::npos ? 0 : last_slash + 1);
    if (parameters != std::string_view::npos)
        path = path.substr(0, parameters);
    return path;
}

// Working buffers of one thread, kept from name to name; a very long name's
// are given back afterwards.
struct AsciiScratch {
    std::string input;
    std::string untagged;
    std::string title;

    void trim()
    {
        constexpr size_t kept_capacity = 4096; // bytes
        for (std::string *buffer : {&input, &untagged, &title}) {
            if (buffer->capacity() > kept_capacity)
                std::string().swap(*buffer);
        }
    }
};

// What the ASCII scanner made of a text.
struct AsciiTitle {
    enum class Kind {
        other_text,    // not ASCII throughout: for the patterns
        title,         // `title`, in the thread's scratch; empty for no title
        whole_address, // an address that does not split: title-cased as a whole
    };
    Kind kind;
    std::string_view title;
};

// display_name_by_patterns() for a non-empty text in ASCII, up to turning
// the title into a QString. The scratch is trimmed by the caller once the
// title has been read.
AsciiTitle ascii_title(const QString &url_path, AsciiScratch &scratch)
{
    const size_t size = size_t(url_path.size());
    scratch.input.resize(size);
    char *const input = scratch.input.data();
    const char16_t *const units = QStringView(url_path).utf16();
    for (size_t i = 0; i < size; ++i) {
        if (units[i] >= 0x80)
            return {AsciiTitle::Kind::other_text, {}};
        input[i] = char(units[i]);
    }

    std::string_view path(input, size);
    if (path.starts_with("http")) {
        const std::optional<std::string_view> address = ascii_address_path(path);
        if (!address)
            return {AsciiTitle::Kind::whole_address, {}};
        path = *address;
    }
    while (!path.empty() && path.front() == '/')
        path.remove_prefix(1);
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);

    if (may_hold_version_tag(path)) {
        scratch.untagged.resize(path.size());
        path = std::string_view(scratch.untagged.data(), remove_version_tags(path, scratch.untagged.data()));
    }
    scratch.title.resize(path.size());
    return {AsciiTitle::Kind::title,
            std::string_view(scratch.title.data(), title_words(path, scratch.title.data()))};
}

thread_local AsciiScratch scratch;

struct TrimScratch {
    ~TrimScratch() { scratch.trim(); }
};

// display_name_by_patterns() for a non-empty text in ASCII; nothing for any
// other text.
std::optional<QString> ascii_display_name(const QString &url_path)
{
    const TrimScratch trim;
    const AsciiTitle found = ascii_title(url_path, scratch);
    switch (found.kind) {
    case AsciiTitle::Kind::other_text:
        return std::nullopt;
    case AsciiTitle::Kind::whole_address: {
        QString text = url_path;
        text.replace(u'-', u' ').replace(u'_', u' ');
        return title_case_by_cased_property(text);
    }
    case AsciiTitle::Kind::title:
        break;
    }
    return found.title.empty() ? unknown_game() : latin1(found.title);
}

} // namespace

QString display_name(const QString &url_path)
{
    if (url_path.isEmpty())
        return unknown_game();
    if (std::optional<QString> name = ascii_display_name(url_path))
        return *std::move(name);
    return display_name_by_patterns(url_path);
}

qsizetype write_display_name(const QString &url_path, char16_t *out, qsizetype capacity)
{
    if (url_path.isEmpty())
        return -1;
    const TrimScratch trim;
    const AsciiTitle found = ascii_title(url_path, scratch);
    if (found.kind != AsciiTitle::Kind::title)
        return -1;
    if (found.title.empty()) {
        const QString unknown = unknown_game();
        if (unknown.size() > capacity)
            return -1;
        std::copy_n(unknown.utf16(), unknown.size(), out);
        return unknown.size();
    }
    if (qsizetype(found.title.size()) > capacity)
        return -1;
    std::copy(found.title.begin(), found.title.end(), out);
    return qsizetype(found.title.size());
}

QString display_name_by_patterns(const QString &url_path)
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
        result += is_minor_word(QStringView(lower)) ? lower : capitalize(word, lower);
    }
    return result.isEmpty() ? unknown_game() : result;
}
