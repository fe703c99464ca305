/*
 * Makes strings that point into one uninitialised allocation and share its reference count.
 */
#include "catalogue/string_block.h"

#include "catalogue/huge_pages.h"

// At least one unit, as an empty QString would have no block to count references on.
StringBlock::StringBlock(qsizetype capacity)
    : owner(qMax<qsizetype>(capacity, 1), Qt::Uninitialized)
{
    units = reinterpret_cast<char16_t *>(owner.data());
    advise_huge_pages(units, size_t(owner.size()) * sizeof(char16_t));
}

QString StringBlock::string(qsizetype offset, qsizetype size)
{
    QStringPrivate &block = owner.data_ptr();
    // The QStringPrivate built below takes over a reference without adding one.
    block.d_ptr()->ref();
    return QString(QStringPrivate(block.d_ptr(), units + offset, size));
}
