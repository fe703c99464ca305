#include "catalogue/huge_pages.h"

#include <cstdint>

#include <sys/mman.h>

void advise_huge_pages(void *data, std::size_t size)
{
#if defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t huge_page = 2 * 1024 * 1024;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (start + huge_page - 1) & ~(huge_page - 1);
    const std::uintptr_t end = (start + size) & ~(huge_page - 1);
    // The part outside whole pages keeps small ones; a refusal changes nothing.
    if (end > begin)
        ::madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}
