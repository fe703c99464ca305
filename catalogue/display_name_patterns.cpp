// display_name() by regular expressions that state each rule in full: the
// way for text that is not ASCII, and the reference the scanner by hand in
// display_name.cpp is held to.

#include "catalogue/address_path.h"
#include "catalogue/display_name.h"
#include "catalogue/title_case.h"

#include "base/text.h"

#include <QRegularExpression>

#include <optional>

using name_rules::address_path;
using name_rules::capitalize;
using name_rules::is_minor_word;
using name_rules::title_case_by_cased_property;
using name_rules::unknown_game;

namespace {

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

} // namespace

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
