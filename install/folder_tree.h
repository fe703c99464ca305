#pragma once

#include <QByteArray>

#include <utility>

// An open file descriptor, closed when it goes.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd)
        : fd(fd)
    {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(FileDescriptor &&other) noexcept
        : fd(std::exchange(other.fd, -1))
    {}
    FileDescriptor &operator=(FileDescriptor &&other) noexcept
    {
        if (this != &other)
            reset(std::exchange(other.fd, -1));
        return *this;
    }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;

    int get() const { return fd; }
    void reset(int other = -1) noexcept;

private:
    int fd = -1;
};

// Removes name inside the folder open at parent, and with it everything it
// holds; a link is removed, never followed. True when nothing of it is left.
bool remove_tree(int parent, const QByteArray &name);
