#pragma once

#include "catalogue/game_record.h"
#include "game_archive.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QList>
#include <QString>
#include <QtGlobal>

#include <memory>

// How the file host treats a part's file, so that each of the application's
// error paths can be tried by hand.
enum class PartTrouble {
    none,
    missing,  // its page is there, the file itself answers 404
    slow,     // sent at StandinOptions::slow_rate at most
    cut_once, // the first request is cut off half-way, later ones complete
};

// One file offered by the stand-in file host: a volume of a stored RAR5 set
// of a generated game folder, made on demand.
struct StandinPart {
    QByteArray id;     // the piece after /f/ and /dl/
    QString file_name; // the link's "#" piece, such as "Ember_and_Iron_part01.rar"
    bool optional = false;
    qint64 size = 0;
    // The archive whose volume this part is, shared by a game's required parts.
    std::shared_ptr<const GameArchive> archive;
    qsizetype volume = 0;
    PartTrouble trouble = PartTrouble::none;
};

// One game page of the stand-in catalogue.
struct StandinGame {
    QString path;             // below the site's root, without a leading "/"
    QString title;            // the readable name the application shows
    QString stem;             // the title with "_" between words, the start of every file name
    QList<StandinPart> parts; // required ones first (the volumes of one archive set), then one optional part
    QByteArray stray_id;      // linked outside the part lists and served nowhere
    bool has_cover = true;    // without one the page shows no picture at all
};

// Everything the stand-in serves, derived from catalogue entries alone, so
// that the same catalogue gives the same pages, ids and bytes at every run.
// A few paths of the shipped catalogue ("missing-part-demo" and the like)
// each get one way of going wrong.
class SitePlan final {
public:
    // Entries that are empty or absolute addresses are left out, and so are
    // repeats of a path.
    SitePlan(const QList<GameRecord> &games, qint64 part_size);

    const QList<StandinGame> &games() const { return list; }
    const StandinGame *game(const QString &path) const;
    const StandinPart *part(QByteArrayView id) const;

private:
    QList<StandinGame> list;
    QHash<QString, qsizetype> game_index;
    QHash<QByteArray, std::pair<qsizetype, qsizetype>> part_index; // game, part
};

// Bytes [offset, offset + length) of the part's file.
void read_part(const StandinPart &part, qint64 offset, char *out, qint64 length);
