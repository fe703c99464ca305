// The one way a page is parsed: the linear pre-scan refuses a page beyond its
// bounds before gumbo sees it, and the arena ends a parse that still runs
// past its memory, deadline or abort.

#include "net/html_document.h"

#include "base/error.h"
#include "net/html_shape.h"

#include <chrono>

namespace net {

ParsedDocument::ParsedDocument(const QString &html, const ParseLimits &limits)
    : utf8(html.toUtf8())
    , arena(limits)
{
    prescan::Shape::check_abort(limits);
    prescan::Shape(utf8, limits).check();
    if (std::chrono::steady_clock::now() >= limits.deadline)
        throw Error(too_slow());
    output = arena.parse(utf8);
    if (output == nullptr)
        throw Error(arena.stop_reason());
}

} // namespace net
