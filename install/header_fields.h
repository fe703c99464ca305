#pragma once

// Reading a volume's headers without trusting them: a window over the file,
// so that thousands of small headers cost a few reads, and the fields inside
// a header, never read past its end.

#include <QByteArray>
#include <QByteArrayView>
#include <QFile>
#include <QString>

#include <cstdint>
#include <optional>

namespace set_check {

// Reads stretches of one volume through a window.
class VolumeReader final {
public:
    explicit VolumeReader(const QString &path)
        : file(path)
    {}

    bool open() { return file.open(QIODevice::ReadOnly | QIODevice::Unbuffered); }
    QString error() const { return file.errorString(); }
    std::uint64_t size() const { return std::uint64_t(file.size()); }

    // length bytes at offset, or nullopt when the file holds fewer. The view
    // lasts until the next read.
    std::optional<QByteArrayView> read(std::uint64_t offset, std::uint64_t length);

private:
    QFile file;
    QByteArray window;
    std::uint64_t window_start = 0;
};

// Little-endian fields and RAR5's variable-length integers, never past the end.
class FieldReader final {
public:
    explicit FieldReader(QByteArrayView bytes)
        : bytes(bytes)
    {}

    bool at_end() const { return position >= bytes.size(); }
    qsizetype offset() const { return position; }
    qsizetype left() const { return bytes.size() - position; }

    std::optional<std::uint64_t> fixed(int width);
    // Seven bits a byte, lowest first; the high bit says another follows.
    std::optional<std::uint64_t> vint();
    std::optional<QByteArrayView> take(std::uint64_t length);

private:
    QByteArrayView bytes;
    qsizetype position = 0;
};

std::uint32_t crc_of(QByteArrayView bytes);

} // namespace set_check
