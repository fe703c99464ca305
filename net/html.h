#pragma once

#include <QList>
#include <QString>

#include <atomic>
#include <chrono>
#include <optional>

namespace net {

// The parser's time and memory grow faster than linearly with nesting and
// with attributes per element, so a page is measured in one linear pass
// before it is parsed and refused beyond these bounds. Real pages nest a few
// dozen levels, exceptionally a few hundred, and hold some thousands of
// elements; a catalogue page is some tens of KB. Within the bounds a page is
// read in a fraction of a second.
inline constexpr qsizetype max_page_size = 4 * 1024 * 1024; // bytes fetched for a page
inline constexpr int max_nesting = 1000;                    // levels of unclosed elements
inline constexpr qsizetype max_elements = 100'000;          // start tags, comments, </p> and </br>
inline constexpr qsizetype max_attributes = 200'000;        // in the whole page
inline constexpr qsizetype max_element_attributes = 256;
// A tag that closes nothing makes the parser search its open elements, so
// each such tag costs the levels it searches; a page of some tens of KB
// searches a few thousand.
inline constexpr qsizetype max_search_work = 2'000'000; // levels searched

// Shapes that the linear pass does not see (formatting elements reopened
// over and over) end during the parse, at one of these.
struct ParseLimits {
    // A parse still running then ends with an Error.
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    // When set (from any thread) the parse ends soon with an Error. May be null.
    const std::atomic<bool> *abort = nullptr;
    // Bytes the parser may hold at once.
    qsizetype memory = 256 * 1024 * 1024;
    // Levels of unclosed elements the linear pass lets through.
    int nesting = max_nesting;
    // Elements and levels searched that it lets through.
    qsizetype elements = max_elements;
    qsizetype search_work = max_search_work;
};

struct ImageLookup {
    enum class Result {
        NoImage,  // the document holds no img element
        NoSource, // its first img element has no src attribute
        Source,   // src holds the attribute's value, which may be empty
    };
    Result result = Result::NoImage;
    QString src;
};

// Both queries throw Error with a readable reason for a page beyond the
// bounds above, a parse past its limits, or an abort.

// The src of the document's first img element, wherever it lies.
ImageLookup first_image_source(const QString &html, const ParseLimits &limits = {});

// The href of every a element inside a div whose class list holds
// "su-spoiler-content", at any depth, in document order and each once;
// nullopt for an anchor without href. Values are as written, untrimmed.
QList<std::optional<QString>> spoiler_link_hrefs(const QString &html, const ParseLimits &limits = {});

} // namespace net
