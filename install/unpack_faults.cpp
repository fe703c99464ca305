// The wording of what goes wrong while unpacking.
// Each reason completes "Install error: {reason}".

#include "install/unpack_faults.h"

#include <QFileInfo>
#include <QStringBuilder>

#include <cstring>

namespace unpack {

QString damaged(const QString &entry, const QString &why)
{
    return u"the archive is damaged in " % entry % u" (" % why % u')';
}

QString outside(const QString &entry)
{
    return u"an entry would land outside the game's folder (" % entry % u')';
}

QString system_error(const QString &what, int error_number)
{
    return what % u": " % QString::fromLocal8Bit(std::strerror(error_number));
}

QString file_name_of(const QString &path)
{
    return QFileInfo(path).fileName();
}

} // namespace unpack
