#pragma once

#include <QList>
#include <QString>

#include <optional>

namespace net {

struct ImageLookup {
    enum class Result {
        NoImage,  // the document holds no img element
        NoSource, // its first img element has no src attribute
        Source,   // src holds the attribute's value, which may be empty
    };
    Result result = Result::NoImage;
    QString src;
};

// The src of the document's first img element, wherever it lies.
ImageLookup first_image_source(const QString &html);

// The href of every a element inside a div whose class list holds
// "su-spoiler-content", at any depth, in document order and each once;
// nullopt for an anchor without href. Values are as written, untrimmed.
QList<std::optional<QString>> spoiler_link_hrefs(const QString &html);

} // namespace net
