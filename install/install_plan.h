#pragma once

#include <QList>
#include <QString>

// One part of a game as the install sees it, taken from the download
// dialog's list of links.
struct InstallPart {
    // As the dialog numbers it, from 1.
    qsizetype number = 0;
    bool is_optional = false;
    // Optional parts are installed only when ticked; required ones always.
    bool ticked = true;
    QString file_name;
    QString final_path;
    // Where a download of the part not yet whole collects.
    QString partial_path;
};

using InstallParts = QList<InstallPart>;

// What an install of a game into a download folder needs to know.
struct InstallRequest {
    QString game_name;
    QString download_folder;
    InstallParts parts;
    // An existing, non-empty game folder is replaced only when the user said so.
    bool replace_existing = false;
    bool delete_archives = false;
};

// The folder a game is installed into, inside the download folder: its name
// made a single safe file name.
QString game_folder_name(const QString &game_name);
QString install_target(const QString &download_folder, const QString &game_name);

// Why the part cannot be installed, worded for "Install error: {reason}";
// empty when it is complete: its final name there and no partial file of
// its link beside it. Reads the disk.
QString part_problem(const InstallPart &part);

// Why the required parts cannot be installed: the first part that is not
// complete, or none of them an archive this installer reads by its first
// bytes (the later volumes of some kinds carry no mark of their own).
// Empty when they can. Reads the disk.
QString required_parts_problem(const InstallParts &parts);

// Whether an optional part is complete and an archive. Reads the disk.
bool optional_part_ready(const InstallPart &part);
