// The path part of a game's absolute address, split off by the pattern of
// RFC 3986 (appendix B) with the host part checked, in QString for any text
// and by hand for text in ASCII.

#include "catalogue/address_path.h"

#include "base/text.h"

#include <QRegularExpression>

#include <arpa/inet.h>

#include <algorithm>

namespace {

// RFC 3986, appendix B: splits any text into the five parts of a URI
// reference without judging or decoding them.
const QRegularExpression &uri_reference()
{
    static thread_local const QRegularExpression pattern(
        QStringLiteral(R"(^(([^:/?#]+):)?(//([^/?#]*))?([^?#]*)(\?([^#]*))?(#(.*))?)"),
        QRegularExpression::DotMatchesEverythingOption);
    return pattern;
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

QString latin1(std::string_view text)
{
    return QString::fromLatin1(text.data(), qsizetype(text.size()));
}

} // namespace

namespace name_rules {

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

} // namespace name_rules
