#pragma once

#include <cstddef>
#include <vector>

// Asks the kernel to back the whole 2 MiB pages within [data, data + size)
// with huge pages when they are first touched: a buffer of tens of
// megabytes then costs some dozens of page faults instead of thousands.
// Only advice: memory that cannot have them gets small pages as before.
void advise_huge_pages(void *data, std::size_t size);

// `count` values in a vector that held none, in memory advised as above
// before it is written.
template <typename T> void assign_fresh(std::vector<T> &vector, std::size_t count)
{
    vector.reserve(count);
    advise_huge_pages(vector.data(), count * sizeof(T));
    vector.assign(count, T());
}
