#pragma once

#include <QString>

// The application as its desktop entry (packaging/) names it, for the
// services that show it: the entry's id, its Name= and its Icon=.
namespace desktop_entry {

inline QString id()
{
    return QStringLiteral("org.plenvik.Vexlo");
}
inline QString file_id()
{
    return id() + QStringLiteral(".desktop");
}
inline QString name()
{
    return QStringLiteral("Vexlo : Game Installer");
}
inline QString icon()
{
    return id();
}

} // namespace desktop_entry
