#pragma once

#include <QString>

// Many strings in one allocation. Each QString made here shares the
// allocation and its reference count, so that a million names cost one
// allocation instead of a million, and a few dozen page faults once the
// block is large. The strings are ordinary QStrings otherwise: a change to
// one copies it out first; the block is freed with the last of them.
class StringBlock final {
public:
    // Room for `capacity` UTF-16 units, untouched until written.
    explicit StringBlock(qsizetype capacity);

    char16_t *data() { return units; }

    // The `size` units written at `offset`, which must be followed by a
    // u'\0' written there too. Safe to call from several threads at once.
    QString string(qsizetype offset, qsizetype size);

private:
    QString owner; // holds the block until the last string lets go
    char16_t *units = nullptr;
};
