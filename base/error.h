#pragma once

#include <QString>
#include <QStringBuilder>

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

// Runs body and returns what it returns. Whatever it throws leaves as an
// Error whose message is prefix followed by the inner one: an Error's own
// message, else what() read as UTF-8.
template <typename Body> decltype(auto) with_error_prefix(QStringView prefix, Body &&body)
{
    try {
        return body();
    } catch (const Error &error) {
        throw Error(prefix % error.message());
    } catch (const std::exception &error) {
        throw Error(prefix % QString::fromUtf8(error.what()));
    }
}
