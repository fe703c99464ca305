// The parser's allocator: blocks linked into one list so a tree of any depth
// is freed in a loop, and the checks of memory, time and abort that end a
// parse from inside gumbo.

#include "net/html_arena.h"

#include <QStringBuilder>

#include <chrono>
#include <cstdlib>

namespace net {
namespace {

// Time and abort are looked at every so many allocations: between two,
// gumbo does at most one pass over its open elements.
constexpr unsigned check_interval = 256;

} // namespace

QString too_slow()
{
    return QStringLiteral("the page took too long to read");
}

Arena::~Arena()
{
    for (Block *block = blocks.next; block != &blocks;) {
        Block *next = block->next;
        std::free(block);
        block = next;
    }
}

GumboOutput *Arena::parse(const QByteArray &utf8)
{
    GumboOptions options = kGumboDefaultOptions;
    // Recording parse errors copies the open-element stack per error:
    // quadratic time and memory on unclosed tags.
    options.max_errors = 0;
    options.allocator = &Arena::allocate;
    options.deallocator = &Arena::deallocate;
    options.userdata = this;
    if (setjmp(escape) != 0)
        return nullptr;
    return gumbo_parse_with_options(&options, utf8.constData(), static_cast<std::size_t>(utf8.size()));
}

QString Arena::stop_reason() const
{
    switch (stop) {
    case Stop::memory:
        return u"the page needs more than " % QString::number(limits.memory / (1024 * 1024)) %
               u" MiB to read";
    case Stop::deadline:
        return too_slow();
    case Stop::abort:
        break;
    }
    return QStringLiteral("reading the page was aborted");
}

void Arena::end_parse(Stop why)
{
    stop = why;
    std::longjmp(escape, 1);
}

void *Arena::allocate(void *userdata, std::size_t size)
{
    auto &arena = *static_cast<Arena *>(userdata);
    if (size > std::size_t(arena.limits.memory) - arena.held)
        arena.end_parse(Stop::memory);
    if (++arena.allocations % check_interval == 0) {
        if (arena.limits.abort && arena.limits.abort->load(std::memory_order_relaxed))
            arena.end_parse(Stop::abort);
        if (std::chrono::steady_clock::now() >= arena.limits.deadline)
            arena.end_parse(Stop::deadline);
    }
    auto *block = static_cast<Block *>(std::malloc(sizeof(Block) + size));
    // Gumbo does not check for a failed allocation.
    if (block == nullptr)
        std::abort();
    block->size = size;
    block->previous = &arena.blocks;
    block->next = arena.blocks.next;
    arena.blocks.next->previous = block;
    arena.blocks.next = block;
    arena.held += size;
    return block + 1;
}

void Arena::deallocate(void *userdata, void *pointer)
{
    if (pointer == nullptr)
        return;
    auto &arena = *static_cast<Arena *>(userdata);
    Block *block = static_cast<Block *>(pointer) - 1;
    block->previous->next = block->next;
    block->next->previous = block->previous;
    arena.held -= block->size;
    std::free(block);
}

} // namespace net
