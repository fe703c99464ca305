#pragma once

#include <QByteArray>
#include <QList>

#include <cstdint>
#include <functional>
#include <optional>

// Writes STORED RAR4 and RAR5 archives and volume sets from the published
// format notes, for the tests and the stand-in site: no compression, but
// every header, checksum, split flag and end marker a reader checks. Data is
// drawn from each entry on demand, so a set of gigabytes needs no memory.

enum class RarFormat { rar4, rar5 };

struct RarEntry {
    enum class Type { file, directory, symlink, hardlink };
    // As recorded, "/" between folders; any bytes, valid UTF-8 or not.
    QByteArray name;
    Type type = Type::file;
    // Bytes of a file's data.
    std::uint64_t size = 0;
    // Writes the data's bytes [offset, offset + length) to out.
    std::function<void(std::uint64_t offset, char *out, std::size_t length)> bytes;
    // Where a symbolic or hard link points.
    QByteArray link_target;
    // The unpacked size the header records, when it should lie about size.
    std::optional<std::uint64_t> declared_size;
    // Sets the entry's encryption flag (RAR4 LHD_PASSWORD, a RAR5 file
    // encryption record); the data stays plain.
    bool encrypted = false;
};

RarEntry rar_file(QByteArray name, QByteArray data);
RarEntry rar_directory(QByteArray name);
RarEntry rar_link(QByteArray name, RarEntry::Type type, QByteArray target);

struct RarOptions {
    RarFormat format = RarFormat::rar5;
    // At most this many bytes a volume; 0 writes one whole archive. Volumes
    // end only inside a file's data, and a header that does not fit still
    // goes in with one byte of data, so tiny limits are exceeded.
    std::uint64_t volume_size = 0;
    // RAR5: an archive encryption header first; RAR4: MHD_PASSWORD.
    bool encrypted_headers = false;
    // Leaves the CRC32 fields zero: the layout, hence every volume's size,
    // comes without reading any data.
    bool skip_checksums = false;
};

class RarSet final {
public:
    RarSet(QList<RarEntry> entries, RarOptions options);

    qsizetype volume_count() const { return volumes.size(); }
    std::uint64_t volume_size(qsizetype volume) const { return volumes.at(volume).size; }
    // The volume's bytes [offset, offset + length), which must lie inside it.
    void read(qsizetype volume, std::uint64_t offset, char *out, std::size_t length) const;
    QByteArray volume_bytes(qsizetype volume) const;

private:
    // Header bytes written out, or a stretch of one entry's data.
    struct Piece {
        QByteArray header;
        qsizetype entry = -1;
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
        std::uint64_t start = 0; // within the volume
    };
    struct Volume {
        QList<Piece> pieces;
        std::uint64_t size = 0;
    };

    class Layout;

    QList<RarEntry> entries;
    QList<Volume> volumes;
};
