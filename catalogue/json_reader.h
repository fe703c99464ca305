#pragma once

#include <QByteArrayView>
#include <QString>

#include <optional>

// The first syntax error of a JSON text. Positions count characters (code
// points), and a line end (LF, CR or CR LF) counts as one character.
struct JsonSyntaxError {
    QString phrase;
    qsizetype line = 1;   // from 1
    qsizetype column = 1; // from 1
    qsizetype offset = 0; // from 0

    // One line: the phrase followed by the position.
    QString message() const;
};

enum class JsonScalar { null_value, false_value, true_value, number, string };

// Receives the values of a JSON text in document order while it is read.
// Texts are handed over raw: a string's bytes between its quotes with its
// escapes still in place, a number's literal as written.
class JsonHandler {
public:
    virtual ~JsonHandler() = default;
    virtual void begin_container(bool is_object) = 0;
    virtual void end_container(bool is_object) = 0;
    virtual void member_name(QByteArrayView raw) = 0;
    virtual void scalar(JsonScalar kind, QByteArrayView raw) = 0;
};

// Reads one JSON value (plus the literals NaN, Infinity and -Infinity) from
// UTF-8 text without a byte-order mark, feeding the handler as it goes.
// Nesting depth is limited by memory only. The text must be valid UTF-8.
std::optional<JsonSyntaxError> read_json(QByteArrayView utf8, JsonHandler &handler);

// The text of a raw string handed to a JsonHandler. A lone surrogate escape
// becomes U+FFFD.
QString decode_json_string(QByteArrayView raw);

// Whether a raw number literal handed to a JsonHandler reads as zero (a
// literal too small for a double reads as zero, one too large as infinity).
bool json_number_is_zero(QByteArrayView raw);

// Offset of the first byte that breaks UTF-8 (overlong forms, surrogates
// and code points above U+10FFFF included), or -1 when the text is valid.
qsizetype invalid_utf8_offset(QByteArrayView bytes);
