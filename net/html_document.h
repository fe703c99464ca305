#pragma once

// A page parsed within its bounds: measured by the pre-scan first, then
// parsed into gumbo's tree on the arena that ends a parse past its limits.

#include "net/html.h"
#include "net/html_arena.h"

#include <QByteArray>
#include <QString>

#include <gumbo.h>

namespace net {

class ParsedDocument final {
public:
    // Throws Error when the page is beyond a bound or the parse is ended.
    ParsedDocument(const QString &html, const ParseLimits &limits);

    Q_DISABLE_COPY_MOVE(ParsedDocument)

    const GumboNode *document() const { return output->document; }

private:
    // The tree points into the parsed text, so it lives as long as the tree.
    const QByteArray utf8;
    Arena arena;
    GumboOutput *output = nullptr;
};

} // namespace net
