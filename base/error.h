#pragma once

#include <QString>

#include <exception>

// The one failure type of the network and download path: a readable message
// that each layer may wrap behind its own prefix.
class Error : public std::exception {
public:
    explicit Error(QString message)
        : text(std::move(message))
        , utf8(text.toUtf8())
    {}

    const QString &message() const noexcept { return text; }
    const char *what() const noexcept override { return utf8.constData(); }

private:
    QString text;
    QByteArray utf8;
};
