#pragma once

// What tells one version of a file on the server from another, and where a
// partial file keeps it: in an extended attribute, else in a validators file
// beside it. A continuation is only ever trusted with validators read here.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QtGlobal>

#include <optional>

// Kept with the partial file, so that a continuation never joins the
// beginning of one version to the end of another.
struct Validators {
    QByteArray etag; // strong entity tags only; a weak one cannot guard a range
    QByteArray last_modified;
    qint64 size = -1; // of the whole file; -1 when unknown

    bool operator==(const Validators &) const = default;
    bool is_empty() const { return etag.isEmpty() && last_modified.isEmpty() && size < 0; }
    // For If-Range: the entity tag, else the date; empty when neither is known.
    QByteArray condition() const { return etag.isEmpty() ? last_modified : etag; }

    // Whether an answer with `other`'s validators belongs to another version.
    bool contradicted_by(const Validators &other) const
    {
        if (size >= 0 && other.size >= 0 && size != other.size)
            return true;
        if (!etag.isEmpty())
            return !other.etag.isEmpty() && other.etag != etag;
        return !last_modified.isEmpty() && !other.last_modified.isEmpty() &&
               other.last_modified != last_modified;
    }

    QByteArray encoded() const;
    // Nothing unless text is what encoded() gives.
    static std::optional<Validators> parsed(QByteArrayView text);
};

// Where the validators of the partial file at part_path are kept when its
// file system has no extended attributes: the same name ending in ".meta".
QString validators_file_path(const QString &part_path);

// The validators kept with the partial file at part_path; none when there is
// no such file, or when it has neither an attribute nor a validators file.
// Nothing when they cannot be trusted: kept but unreadable, or a validators
// file beside a partial file whose file system has attributes but which has
// none. Such a partial file is to be written anew.
std::optional<Validators> kept_validators(const QString &part_path);

// As kept_validators, for the partial file open as fd.
std::optional<Validators> read_validators(int fd, const QString &part_path);

// Keeps validators with the partial file open as fd, which the caller holds
// locked: in an extended attribute, else (none, or too little room for them)
// in the validators file; throws when neither can hold them. Empty ones drop
// those kept before.
void keep_validators(int fd, const QString &part_path, const Validators &validators);

// Drops the attribute of the file open as fd, once it no longer is partial;
// failing costs nothing then.
void drop_validators_attribute(int fd);

// Removes the validators file of part_path unless the partial file is
// there: left behind by a completed transfer, or by one interrupted at the
// very end, it guards nothing any more.
void remove_stray_validators_file(const QString &part_path);
