#pragma once

#include "rar_writer.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// Archive sets on disk for the install tests: RAR sets from the fixture
// writer, 7z and zip sets from the system's 7zz.

struct FixtureFile {
    QByteArray name; // "/" between folders
    QByteArray data;
};

// A small game folder: a few files of different sizes, one in a subfolder.
QList<FixtureFile> sample_game_files();
QList<RarEntry> rar_entries(const QList<FixtureFile> &files);

enum class VolumeNames {
    parts,   // "{stem}_part01.rar", "{stem}_part02.rar"... as the download names parts
    old_rar, // "{stem}.rar", "{stem}.r00", "{stem}.r01"...
    single,  // "{stem}.rar"
};

// Writes every volume of set into folder; the paths, in volume order.
QStringList write_rar_volumes(const RarSet &set, const QString &folder, const QString &stem,
                              VolumeNames names);

// Writes files under folder, making subfolders.
bool write_tree(const QString &folder, const QList<FixtureFile> &files);

// Archives the files of source (a folder) with 7zz as "{archive}" (".7z" or
// ".zip" picks the kind), stored, in volumes of volume_size bytes
// ("{archive}.001"...) or whole when 0, with any further 7zz switches. The
// paths in order; empty on failure.
QStringList make_7zz_set(const QString &source, const QString &archive, qint64 volume_size,
                         const QStringList &switches = {});

// Ways of breaking a written set; each keeps the volumes still on disk.
QStringList without_volume(QStringList volumes, qsizetype index);
bool truncate_file(const QString &path, qint64 bytes_cut);
bool flip_byte(const QString &path, qint64 offset);
