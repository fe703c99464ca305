/*
 * Turns a game's name into its target folder and decides from the disk whether its parts can be
 * installed. Each check builds on part_problem, where an empty string means no problem. Nothing is
 * cached, so an answer holds only for the moment it was given.
 */
#include "install/install_plan.h"

#include "install/archive_set.h"

#include <QFileInfo>
#include <QStringBuilder>

QString game_folder_name(const QString &game_name)
{
    QString name;
    name.reserve(game_name.size());
    // Slashes go before leading dots do: "../x" becomes ".._x" and then "_x", a single name. A
    // name of dots alone ends up empty and becomes "Game".
    for (const QChar c : game_name)
        name.append(c == u'/' || c.category() == QChar::Other_Control ? QChar(u'_') : c);
    name = name.trimmed();
    // A hidden name would look like one of the install's own folders.
    while (name.startsWith(u'.'))
        name.remove(0, 1);
    return name.isEmpty() ? QStringLiteral("Game") : name;
}

QString install_target(const QString &download_folder, const QString &game_name)
{
    return download_folder % u'/' % game_folder_name(game_name);
}

QString part_problem(const InstallPart &part)
{
    const QFileInfo final_file(part.final_path);
    // A partial file outweighs a final one: with both present the part counts as incomplete.
    if (!final_file.isFile() || QFileInfo::exists(part.partial_path))
        return u"part " % QString::number(part.number) % u" (" % part.file_name %
               u") is missing or not complete";
    return {};
}

QString required_parts_problem(const InstallParts &parts)
{
    const InstallPart *first = nullptr;
    bool any_archive = false;
    for (const InstallPart &part : parts) {
        if (part.is_optional)
            continue;
        if (const QString problem = part_problem(part); !problem.isEmpty())
            return problem;
        if (!first)
            first = &part;
        // Once one archive is found, || skips reading the first bytes of the later parts.
        any_archive = any_archive || archive_kind(part.final_path).has_value();
    }
    if (!first)
        return QStringLiteral("the game has no required parts");
    if (!any_archive)
        return first->file_name % u" is not an archive this installer can read";
    return {};
}

bool optional_part_ready(const InstallPart &part)
{
    return part_problem(part).isEmpty() && archive_kind(part.final_path).has_value();
}
