#pragma once

#include <QList>
#include <QString>

// One catalogue entry: the game's path on the catalogue site, or an absolute
// address beginning with "http". Empty when the entry had no name.
struct GameRecord {
    QString name;

    friend bool operator==(const GameRecord &, const GameRecord &) = default;
};
// A QString moves by its bytes, so a list of records grows without copies.
Q_DECLARE_TYPEINFO(GameRecord, Q_RELOCATABLE_TYPE);

// The built-in catalogue used when game_list.json cannot be used.
QList<GameRecord> sample_catalogue();
