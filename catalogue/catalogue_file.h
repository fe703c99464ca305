#pragma once

#include "catalogue/game_record.h"

#include <QByteArrayView>
#include <QString>
#include <QStringList>

// What became of reading the catalogue file.
struct CatalogueOutcome {
    enum class Kind {
        loaded,       // games holds the entries
        missing,      // nothing exists at the path
        syntax_error, // the text is no valid JSON
        load_error,   // unreadable, not UTF-8, or not a list of game objects
    };

    Kind kind = Kind::loaded;
    QList<GameRecord> games;
    QString error; // one line, for the two error kinds
};

// Absolute path of a data file: in the package's own data directory when
// the application runs from a self-unpacking package that has one (APPDIR
// with usr/share/vexlo), otherwise in the current working directory.
QString resource_path(const QString &relative_path);

// Reads and checks the catalogue file whole. Never throws.
CatalogueOutcome read_catalogue(const QString &path);

// The same rules applied to the file's bytes.
CatalogueOutcome parse_catalogue(QByteArrayView bytes);

// One display name per record, in the same order, derived on every core.
QStringList display_names(const QList<GameRecord> &games);
