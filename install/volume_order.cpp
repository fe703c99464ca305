// A volume's place in its set by its name, and the set put in that order
// with a gap or a double named for the user.

#include "install/volume_order.h"

#include "install/set_faults.h"

#include <QRegularExpression>
#include <QStringBuilder>

#include <map>

namespace set_check {

namespace {

// A volume's place by its name: "x.part3.rar" or "x_part03.rar" count from
// 1; "x.rar" is the first of "x.r00", "x.r01"...; "x.7z.001" counts from 1.
struct VolumeName {
    QString stem;     // what every volume of the set shares before its number
    QString suffix;   // and after it
    int scheme = 0;   // which of the patterns above
    qint64 place = 0; // 0 for the first volume
    qsizetype digits = 0;

    bool same_set(const VolumeName &other) const
    {
        return scheme == other.scheme && stem == other.stem && suffix == other.suffix;
    }
};

constexpr int part_scheme = 1;
constexpr int old_rar_scheme = 2;
constexpr int numbered_scheme = 3;
constexpr int single_scheme = 4;

VolumeName volume_name(const QString &file_name)
{
    static const QRegularExpression part(QStringLiteral("^(.*part)(\\d{1,9})(\\.rar)$"),
                                         QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression old_first(QStringLiteral("^(.*)\\.rar$"),
                                              QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression old_next(QStringLiteral("^(.*)\\.r(\\d\\d)$"),
                                             QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression numbered(QStringLiteral("^(.*)\\.(\\d{3,9})$"));

    if (const auto match = part.match(file_name); match.hasMatch())
        return {match.captured(1), match.captured(3).toLower(), part_scheme,
                match.captured(2).toLongLong() - 1, match.capturedLength(2)};
    if (const auto match = old_first.match(file_name); match.hasMatch())
        return {match.captured(1), {}, old_rar_scheme, 0, 2};
    if (const auto match = old_next.match(file_name); match.hasMatch())
        return {match.captured(1), {}, old_rar_scheme, match.captured(2).toLongLong() + 1, 2};
    if (const auto match = numbered.match(file_name); match.hasMatch())
        return {match.captured(1),
                {},
                numbered_scheme,
                match.captured(2).toLongLong() - 1,
                match.capturedLength(2)};
    return {file_name, {}, single_scheme, 0, 0};
}

// The file name the volume at place would have, for a message.
QString name_at(const VolumeName &name, qint64 place)
{
    const auto number = [&name](qint64 value) {
        return QStringLiteral("%1").arg(value, int(name.digits), 10, QLatin1Char('0'));
    };
    switch (name.scheme) {
    case part_scheme:
        return name.stem % number(place + 1) % name.suffix;
    case old_rar_scheme:
        return place == 0 ? QString(name.stem % u".rar") : QString(name.stem % u".r" % number(place - 1));
    case numbered_scheme:
        return name.stem % u'.' % number(place + 1);
    default:
        return name.stem;
    }
}

} // namespace

std::variant<QList<QString>, SetFault> ordered_volumes(const QList<QString> &paths)
{
    if (paths.isEmpty())
        return SetFault{QStringLiteral("no archive volumes were given")};

    std::map<qint64, QString> by_place;
    VolumeName first;
    for (const QString &path : paths) {
        const VolumeName name = volume_name(file_name_of(path));
        if (by_place.empty())
            first = name;
        if ((name.scheme == single_scheme && paths.size() > 1) || !name.same_set(first))
            return SetFault{u"the parts do not form one archive set (" % file_name_of(paths.first()) %
                            u" and " % file_name_of(path) % u')'};
        const auto [at, added] = by_place.emplace(name.place, path);
        if (!added)
            return SetFault{u"the set holds volume " % QString::number(name.place + 1) % u" twice (" %
                            file_name_of(at->second) % u" and " % file_name_of(path) % u')'};
    }

    QList<QString> ordered;
    qint64 expected = 0;
    for (const auto &[place, path] : by_place) {
        if (place != expected)
            return SetFault{u"volume " % QString::number(expected + 1) % u" of the set (" %
                            name_at(volume_name(file_name_of(path)), expected) % u") is missing"};
        ordered.append(path);
        ++expected;
    }
    return ordered;
}

} // namespace set_check
