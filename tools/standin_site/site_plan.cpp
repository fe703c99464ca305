#include "site_plan.h"

#include "catalogue/display_name.h"

#include <QCryptographicHash>
#include <QRegularExpression>

#include <array>

namespace {

constexpr std::array optional_parts = {
    QStringView(u"Bonus_OST.zip"),
    QStringView(u"DLC_Pack.rar"),
    QStringView(u"Extras_Artbook.zip"),
    QStringView(u"Optional_Languages.rar"),
};

// A page without a cover picture, and pages whose first part goes wrong.
struct TroubledGame {
    QStringView path;
    bool has_cover;
    PartTrouble first_part;
};

constexpr std::array troubled = {
    TroubledGame{u"no-cover-picture-demo", false, PartTrouble::none},
    TroubledGame{u"missing-part-demo", true, PartTrouble::missing},
    TroubledGame{u"slow-part-demo", true, PartTrouble::slow},
    TroubledGame{u"interrupted-part-demo", true, PartTrouble::cut_once},
};

QByteArray digest(const QString &text)
{
    return QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha1);
}

// Hex only, so an id never spells one of the optional-part keywords.
QByteArray part_id(const QString &path, QStringView what)
{
    return digest(path % u'\n' % what).toHex().first(12);
}

quint64 seed_of(const QByteArray &id)
{
    return id.toULongLong(nullptr, 16);
}

QString stem_of(const QString &title)
{
    static const QRegularExpression separators(QStringLiteral("[^\\w.]+"),
                                               QRegularExpression::UseUnicodePropertiesOption);
    QString stem = title;
    stem.replace(separators, QStringLiteral("_"));
    while (stem.startsWith(u'_'))
        stem.remove(0, 1);
    while (stem.endsWith(u'_'))
        stem.chop(1);
    return stem.isEmpty() ? QStringLiteral("Game") : stem;
}

StandinGame plan_game(const QString &path, qint64 part_size)
{
    StandinGame game;
    game.path = path;
    game.title = display_name(path);
    game.stem = stem_of(game.title);

    // Two to four required parts and one optional part, chosen by the path:
    // the required ones are the volumes of the game folder's archive, its
    // data sized so that the last volume is about half full.
    const QByteArray hash = digest(path);
    const int required = 2 + quint8(hash.at(0)) % 3;
    const auto archive = std::make_shared<const GameArchive>(
        generated_game_folder({}, game.title, game.stem, seed_of(part_id(path, u"game folder")),
                              std::uint64_t(part_size) * std::uint64_t(required - 1) +
                                  std::uint64_t(part_size) / 2),
        std::uint64_t(part_size));
    for (qsizetype volume = 0; volume < archive->volume_count(); ++volume) {
        StandinPart part;
        part.file_name = game.stem % QStringLiteral("_part%1.rar").arg(volume + 1, 2, 10, QLatin1Char('0'));
        part.id = part_id(path, part.file_name);
        part.size = qint64(archive->volume_size(volume));
        part.archive = archive;
        part.volume = volume;
        game.parts.append(part);
    }
    // The optional part is one whole archive of extras, whatever its name's
    // extension: the installer goes by the first bytes.
    StandinPart extra;
    extra.file_name = game.stem % u'_' % optional_parts[quint8(hash.at(1)) % optional_parts.size()];
    extra.id = part_id(path, extra.file_name);
    extra.optional = true;
    extra.archive = std::make_shared<const GameArchive>(
        generated_game_folder(QStringLiteral("extras"), game.title, game.stem % u"_extras", seed_of(extra.id),
                              std::uint64_t(part_size) / 2),
        0);
    extra.size = qint64(extra.archive->volume_size(0));
    game.parts.append(extra);

    game.stray_id = part_id(path, u"stray");
    for (const TroubledGame &trouble : troubled) {
        if (path == trouble.path) {
            game.has_cover = trouble.has_cover;
            game.parts.first().trouble = trouble.first_part;
        }
    }
    return game;
}

} // namespace

SitePlan::SitePlan(const QList<GameRecord> &games, qint64 part_size)
{
    for (const GameRecord &record : games) {
        QString path = record.name;
        // The application drops the leading "/" characters of a path too.
        while (path.startsWith(u'/'))
            path.remove(0, 1);
        if (path.isEmpty() || record.name.startsWith(u"http") || game_index.contains(path))
            continue;
        game_index.insert(path, list.size());
        list.append(plan_game(path, part_size));
        for (qsizetype i = 0; i < list.constLast().parts.size(); ++i)
            part_index.insert(list.constLast().parts.at(i).id, {list.size() - 1, i});
    }
}

const StandinGame *SitePlan::game(const QString &path) const
{
    const auto found = game_index.constFind(path);
    return found == game_index.cend() ? nullptr : &list.at(*found);
}

const StandinPart *SitePlan::part(QByteArrayView id) const
{
    const auto found = part_index.constFind(id.toByteArray());
    return found == part_index.cend() ? nullptr : &list.at(found->first).parts.at(found->second);
}

void read_part(const StandinPart &part, qint64 offset, char *out, qint64 length)
{
    part.archive->read(part.volume, std::uint64_t(offset), out, std::size_t(length));
}
