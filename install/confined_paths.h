#pragma once

// Where an entry may land: nothing it names, links to or passes through may
// lead outside the game's folder. Every function throws Error with the
// reason, worded for "Install error: {reason}".

#include "install/folder_tree.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace unpack {

// The raw path split into its names; throws when it would leave the folder.
QList<QByteArray> path_parts(const QByteArray &raw, const QString &shown);

// A link target may climb only at its start, and never above the folder:
// a ".." after a name could climb out through a link to ".".
void check_link_target(const QByteArray &target, qsizetype depth, const QString &shown);

// Opens (and with create, makes) the folders of parts[0..count) under
// root, never through a symbolic link.
FileDescriptor open_folders(int root, const QList<QByteArray> &parts, qsizetype count, bool create,
                            const QString &shown);

// Makes room for a new file or link at name: whatever is not a folder goes
// (a link is removed, never followed).
void clear_name(int folder, const char *name, const QString &shown);

} // namespace unpack
