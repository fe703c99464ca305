// The wording of what the check of a set finds wrong.
// Each reason completes "Install error: {reason}".

#include "install/set_faults.h"

#include <QFileInfo>
#include <QStringBuilder>

namespace set_check {

QString file_name_of(const QString &path)
{
    return QFileInfo(path).fileName();
}

QString at_byte(std::uint64_t offset)
{
    return u"at byte " % QString::number(offset);
}

SetFault damaged(const QString &where, const QString &what)
{
    return {u"the archive is damaged in " % where % u" (" % what % u')'};
}

SetFault ends_early()
{
    return {QStringLiteral("the set ends early (its last volume says more volumes follow)")};
}

SetFault password_fault()
{
    return {QStringLiteral("password-protected archives are not supported")};
}

SetFault stopped_fault()
{
    return {QStringLiteral("the install was stopped")};
}

SetFault not_readable(const QString &path)
{
    return {file_name_of(path) % u" is not an archive this installer can read"};
}

} // namespace set_check
