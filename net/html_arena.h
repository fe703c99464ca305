#pragma once

// The parser's allocator: it owns every block of one parse, frees a whole
// tree in a loop, and is where a parse past its memory bound, its deadline
// or an abort is ended.

#include "net/html.h"

#include <QString>
#include <QtGlobal>

#include <gumbo.h>

#include <csetjmp>
#include <cstddef>

namespace net {

// Gumbo cannot be stopped, so the allocator jumps out of it. Nothing is lost:
// gumbo is C, keeps no state outside its blocks, and the blocks are all freed
// here.
class Arena final {
public:
    explicit Arena(const ParseLimits &limits)
        : limits(limits)
    {}
    ~Arena();

    Q_DISABLE_COPY_MOVE(Arena)

    // nullptr when the parse was ended; then stop_reason() tells why.
    GumboOutput *parse(const QByteArray &utf8);

    QString stop_reason() const;

private:
    // Every block gumbo allocates is linked into one list, so that a whole
    // tree is freed in a loop: gumbo_destroy_output recurses once per level
    // and runs out of stack on deeply nested documents.
    struct alignas(std::max_align_t) Block {
        Block *previous;
        Block *next;
        std::size_t size;
    };
    static_assert(sizeof(Block) % alignof(std::max_align_t) == 0, "blocks must keep malloc's alignment");

    enum class Stop { memory, deadline, abort };

    [[noreturn]] void end_parse(Stop why);
    static void *allocate(void *userdata, std::size_t size);
    static void deallocate(void *userdata, void *pointer);

    const ParseLimits &limits;
    Block blocks{&blocks, &blocks, 0};
    std::size_t held = 0; // bytes in blocks
    unsigned allocations = 0;
    Stop stop = Stop::abort;
    std::jmp_buf escape;
};

// The text of a page read past its deadline.
QString too_slow();

} // namespace net
