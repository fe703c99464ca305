// The JSON syntax: one pass over the bytes with an explicit stack, handing
// each value to the handler raw, and the position of the first error.

#include "catalogue/json_reader.h"

#include "catalogue/json_chars.h"

#include <QStringBuilder>

#include <algorithm>
#include <array>
#include <vector>

using json_chars::hex_value;
using json_chars::is_digit;

namespace {

using Byte = unsigned char;

// Bytes that end the plain run of a string: the quote, the backslash and
// the control characters, which JSON does not allow raw.
constexpr std::array<bool, 256> string_stops = [] {
    // Bytes from 0x80 up stay false, so multi-byte characters pass through a string as plain text.
    std::array<bool, 256> stops{};
    for (int c = 0; c < 0x20; ++c)
        stops[c] = true;
    stops['"'] = true;
    stops['\\'] = true;
    return stops;
}();

JsonSyntaxError error_at(QByteArrayView text, qsizetype index, const char *phrase)
{
    JsonSyntaxError error;
    error.phrase = QString::fromUtf8(phrase);
    for (qsizetype i = 0; i < index; ++i) {
        const Byte b = Byte(text[i]);
        if ((b & 0xC0) == 0x80)
            continue; // inside a multi-byte character
        if (b == '\n' && i > 0 && text[i - 1] == '\r')
            continue; // CR LF is one line end, counted at the CR
        ++error.offset;
        if (b == '\n' || b == '\r') {
            ++error.line;
            error.column = 1;
        } else {
            ++error.column;
        }
    }
    return error;
}

// What the next token must be. The two _or_close states for values and members hold only just
// after an opening bracket; a comma leads to value or member instead, which is why "[1,]" is
// refused while "[]" is accepted.
enum class Expect { value, value_or_close, member_or_close, member, colon, comma_or_close, end };

// An explicit stack instead of recursion, so that no nesting depth can
// exhaust the call stack.
class Parser {
public:
    Parser(QByteArrayView text, JsonHandler &handler)
        : text(text)
        , handler(handler)
    {}

    std::optional<JsonSyntaxError> run();

private:
    // Returns false so that a caller can record the error and leave in one statement.
    bool fail(qsizetype at, const char *phrase)
    {
        error = error_at(text, at, phrase);
        return false;
    }
    // What the text may not end on, as an error at its end.
    void fail_at_end();
    // One token where expect says; false with error set when it does not fit.
    bool step(char c);
    bool value();
    bool string(qsizetype &body_begin, qsizetype &body_end);
    bool number();
    bool literal(const char *word, qsizetype size);
    void close();
    // With no container left open the outermost value is complete, and only white space may follow
    // it.
    void after_value() { expect = containers.empty() ? Expect::end : Expect::comma_or_close; }

    QByteArrayView text;
    JsonHandler &handler;
    // The next unread byte; a successful step leaves it just past its token.
    qsizetype pos = 0;
    std::vector<bool> containers; // true for an object
    Expect expect = Expect::value;
    std::optional<JsonSyntaxError> error;
};

std::optional<JsonSyntaxError> Parser::run()
{
    // Checked up front so that the error names the mark instead of a missing value.
    if (text.startsWith("\xEF\xBB\xBF"))
        return error_at(text, 0, "unexpected byte-order mark");
    const qsizetype size = text.size();
    for (;;) {
        // White space is skipped only between tokens; that inside a string is consumed by string()
        // within a single step.
        while (pos < size &&
               (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r'))
            ++pos;
        // Running out of text is a success only after a complete value. An empty text still
        // expects one and so ends in "expected a value".
        if (pos == size) {
            if (expect == Expect::end)
                return std::nullopt;
            fail_at_end();
            return error;
        }
        if (!step(text[pos]))
            return error;
    }
}

// Uses the same phrases as step(), so a missing token reads alike whether the text ends or goes on
// wrongly.
void Parser::fail_at_end()
{
    switch (expect) {
    // Not reached from run(), which returns success in this state before calling.
    case Expect::end:
        break;
    case Expect::value:
    case Expect::value_or_close:
        fail(pos, "expected a value");
        break;
    case Expect::member_or_close:
    case Expect::member:
        fail(pos, "expected a member name in double quotes");
        break;
    case Expect::colon:
        fail(pos, "expected ':'");
        break;
    case Expect::comma_or_close:
        // back() needs an open container; after_value() chooses this state only when there is one.
        fail(pos, containers.back() ? "expected ',' or '}'" : "expected ',' or ']'");
        break;
    }
}

// Takes one token and sets the state for the next. For {"a":1} the state goes from value to
// member_or_close, colon, value, comma_or_close and, after the closing brace, end.
bool Parser::step(char c)
{
    switch (expect) {
    case Expect::value_or_close:
        if (c == ']') {
            close();
            return true;
        }
        [[fallthrough]];
    case Expect::value:
        return value();
    case Expect::member_or_close:
        if (c == '}') {
            close();
            return true;
        }
        [[fallthrough]];
    case Expect::member: {
        if (c != '"')
            return fail(pos, "expected a member name in double quotes");
        qsizetype body_begin = 0;
        qsizetype body_end = 0;
        if (!string(body_begin, body_end))
            return false;
        // The handler gets the name before the colon has been seen, so it may already have
        // received part of a text that is then rejected.
        handler.member_name(text.sliced(body_begin, body_end - body_begin));
        expect = Expect::colon;
        return true;
    }
    case Expect::colon:
        if (c != ':')
            return fail(pos, "expected ':'");
        ++pos;
        expect = Expect::value;
        return true;
    case Expect::comma_or_close: {
        const bool in_object = containers.back();
        if (c == ',') {
            ++pos;
            expect = in_object ? Expect::member : Expect::value;
            return true;
        }
        if (c == (in_object ? '}' : ']')) {
            close();
            return true;
        }
        return fail(pos, in_object ? "expected ',' or '}'" : "expected ',' or ']'");
    }
    case Expect::end:
        break;
    }
    return fail(pos, "unexpected text after the value");
}

bool Parser::value()
{
    const char c = text[pos];
    switch (c) {
    case '{':
    case '[':
        ++pos;
        // Pushed before the next token is read, since close() and the comma handling look at the
        // top of the stack to tell an object from an array.
        containers.push_back(c == '{');
        handler.begin_container(c == '{');
        expect = c == '{' ? Expect::member_or_close : Expect::value_or_close;
        return true;
    case '"': {
        qsizetype body_begin = 0;
        qsizetype body_end = 0;
        if (!string(body_begin, body_end))
            return false;
        handler.scalar(JsonScalar::string, text.sliced(body_begin, body_end - body_begin));
        after_value();
        return true;
    }
    case 'n':
        if (!literal("null", 4))
            return false;
        // literal() has moved pos past the word, so its bytes lie just behind pos.
        handler.scalar(JsonScalar::null_value, text.sliced(pos - 4, 4));
        break;
    case 't':
        if (!literal("true", 4))
            return false;
        handler.scalar(JsonScalar::true_value, text.sliced(pos - 4, 4));
        break;
    case 'f':
        if (!literal("false", 5))
            return false;
        handler.scalar(JsonScalar::false_value, text.sliced(pos - 5, 5));
        break;
    default:
        // 'N' and 'I' let NaN and Infinity through to number(), which reads them as number
        // literals.
        if (c != '-' && c != 'N' && c != 'I' && !is_digit(c))
            return fail(pos, "expected a value");
        const qsizetype start = pos;
        if (!number())
            return false;
        handler.scalar(JsonScalar::number, text.sliced(start, pos - start));
        break;
    }
    after_value();
    return true;
}

// The error lands on the first character that cannot continue the word.
bool Parser::literal(const char *word, qsizetype size)
{
    // pos moves along with i, so for "nulx" the error is at the "x", index 3. In "nullx" the word
    // itself matches and the next step refuses the "x".
    for (qsizetype i = 0; i < size; ++i, ++pos) {
        if (pos == text.size() || text[pos] != word[i])
            return fail(pos, "invalid literal");
    }
    return true;
}

// Checks the form of a number and leaves pos after its last character, without computing a value.
// Whatever follows is left to the next step.
bool Parser::number()
{
    // Tested before the sign is skipped, so "-NaN" is an invalid number while "-Infinity" is
    // accepted.
    if (text[pos] == 'N')
        return literal("NaN", 3);
    if (text[pos] == '-')
        ++pos;
    if (pos < text.size() && text[pos] == 'I')
        return literal("Infinity", 8);
    const qsizetype size = text.size();
    if (pos == size || !is_digit(text[pos]))
        return fail(pos, "invalid number");
    // A leading zero stands alone: "01" is read as 0, and the next step then refuses the "1".
    if (text[pos] == '0') {
        ++pos;
    } else {
        while (pos < size && is_digit(text[pos]))
            ++pos;
    }
    if (pos < size && text[pos] == '.') {
        ++pos;
        if (pos == size || !is_digit(text[pos]))
            return fail(pos, "invalid number");
        while (pos < size && is_digit(text[pos]))
            ++pos;
    }
    if (pos < size && (text[pos] == 'e' || text[pos] == 'E')) {
        ++pos;
        if (pos < size && (text[pos] == '+' || text[pos] == '-'))
            ++pos;
        if (pos == size || !is_digit(text[pos]))
            return fail(pos, "invalid number");
        while (pos < size && is_digit(text[pos]))
            ++pos;
    }
    return true;
}

// Expects pos at the opening quote and leaves it after the closing one; the body between them
// excludes both. Escapes are checked here but not decoded, which lets decode_json_string() rely on
// their form.
bool Parser::string(qsizetype &body_begin, qsizetype &body_end)
{
    const qsizetype size = text.size();
    const char *data = text.data();
    body_begin = ++pos;
    for (;;) {
        while (pos < size && !string_stops[Byte(data[pos])])
            ++pos;
        if (pos == size)
            return fail(pos, "unterminated string");
        const char c = data[pos];
        if (c == '"')
            break;
        if (c != '\\')
            return fail(pos, "control character in a string");
        // The byte after a backslash is examined here and not by the plain run, so an escaped
        // quote does not end the string.
        ++pos;
        if (pos == size)
            return fail(pos, "unterminated string");
        switch (data[pos]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
            ++pos;
            // Continues the outer loop with the next plain run, not the switch.
            continue;
        case 'u':
            ++pos;
            break;
        default:
            return fail(pos, "invalid escape in a string");
        }
        // Only the four hex digits are checked; a surrogate without its partner passes and is
        // dealt with on decoding.
        for (int i = 0; i < 4; ++i, ++pos) {
            if (pos == size)
                return fail(pos, "unterminated string");
            if (hex_value(data[pos]) < 0)
                return fail(pos, "invalid \\u escape in a string");
        }
    }
    body_end = pos++;
    return true;
}

void Parser::close()
{
    ++pos;
    const bool was_object = containers.back();
    containers.pop_back();
    // The container is popped before the handler hears of its end, and after_value() must come
    // after the pop to see whether an outer container remains.
    handler.end_container(was_object);
    after_value();
}

} // namespace

QString JsonSyntaxError::message() const
{
    return phrase % u" at line " % QString::number(line) % u", column " % QString::number(column) %
           u" (offset " % QString::number(offset) % u')';
}

// Returns nullopt on success. The raw views passed to the handler point into utf8, so they are
// valid only as long as its bytes are.
std::optional<JsonSyntaxError> read_json(QByteArrayView utf8, JsonHandler &handler)
{
    return Parser(utf8, handler).run();
}
