// display_name() itself: names in ASCII, nearly all of them, are scanned by
// hand into a thread's own buffers; any other text goes to the patterns in
// display_name_patterns.cpp.

#include "catalogue/display_name.h"

#include "catalogue/address_path.h"
#include "catalogue/title_case.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

using name_rules::ascii_address_path;
using name_rules::is_minor_word;
using name_rules::title_case_by_cased_property;
using name_rules::unknown_game;

namespace {

// The steps of display_name_by_patterns() for text that is ASCII
// throughout, by hand. Once '-' and '_' are spaces, \w is [A-Za-z0-9], \d
// is [0-9], and the white space of white_space_run() is tab to carriage
// return and the space.

enum CharClass : unsigned char { letter = 1, digit = 2, space = 4 };

// Looked up rather than tested, as names mix them at random, which branches
// would mispredict. '-' and '_' are the spaces they become.
constexpr std::array<unsigned char, 256> char_classes = [] {
    std::array<unsigned char, 256> classes{};
    for (int c = 0; c < 128; ++c) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
            classes[c] = letter;
        else if (c >= '0' && c <= '9')
            classes[c] = digit;
        else if (c == ' ' || (c >= '\t' && c <= '\r') || c == '-' || c == '_')
            classes[c] = space;
    }
    return classes;
}();

constexpr std::array<char, 256> lower_chars = [] {
    std::array<char, 256> lower{};
    for (int c = 0; c < 256; ++c)
        lower[c] = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return lower;
}();

unsigned char char_class(char c)
{
    return char_classes[static_cast<unsigned char>(c)];
}

bool is_word_char(char c)
{
    return (char_class(c) & (letter | digit)) != 0;
}

bool is_digit_char(char c)
{
    return char_class(c) == digit;
}

bool is_space_char(char c)
{
    return char_class(c) == space;
}

// Whether version_tag() can match at all: a "v" before a digit.
bool may_hold_version_tag(std::string_view path)
{
    for (size_t at = path.find('v'); at != std::string_view::npos; at = path.find('v', at + 1)) {
        if (at + 1 < path.size() && is_digit_char(path[at + 1]))
            return true;
    }
    return false;
}

// The path with version_tag() removed, into `out` (as large as the path);
// returns its size. After "v" and a digit, the pattern takes the longest
// run of digits and dots that ends on a word boundary, if there is one.
size_t remove_version_tags(std::string_view path, char *out)
{
    const auto word_at = [path](size_t at) { return at < path.size() && is_word_char(path[at]); };
    size_t size = 0;
    size_t i = 0;
    while (i < path.size()) {
        if (path[i] == 'v' && !(i > 0 && word_at(i - 1)) && i + 1 < path.size() &&
            is_digit_char(path[i + 1])) {
            size_t run_end = i + 2;
            while (run_end < path.size() && (is_digit_char(path[run_end]) || path[run_end] == '.'))
                ++run_end;
            size_t end = run_end;
            // \b at `end`: a word character on one side only.
            while (end >= i + 2 && is_word_char(path[end - 1]) == word_at(end))
                --end;
            if (end >= i + 2) {
                i = end;
                continue;
            }
        }
        out[size++] = path[i++];
    }
    return size;
}

// With four_digit_word() removed (a run of word characters that is exactly
// four digits), the words between runs of white space, each lower-cased
// and, unless it is a small word, with its first letter in capitals; one
// space between them. Written to `out` (as large as the text); returns the
// size.
size_t title_words(std::string_view text, char *out)
{
    size_t size = 0;
    size_t i = 0;
    for (;;) {
        while (i < text.size() && is_space_char(text[i]))
            ++i;
        if (i == text.size())
            return size;
        const size_t before_word = size;
        if (size > 0)
            out[size++] = ' ';
        const size_t word_start = size;
        // Copied as it is read; a word with a digit, which can hold four of
        // them, is copied again with care.
        const size_t begin = i;
        bool has_digit = false;
        for (; i < text.size() && !is_space_char(text[i]); ++i) {
            has_digit |= is_digit_char(text[i]);
            out[size++] = lower_chars[static_cast<unsigned char>(text[i])];
        }
        if (has_digit) {
            size = word_start;
            for (size_t k = begin; k < i;) {
                if (is_word_char(text[k]) && (k == begin || !is_word_char(text[k - 1]))) {
                    size_t run_end = k + 1;
                    while (run_end < i && is_word_char(text[run_end]))
                        ++run_end;
                    if (run_end - k == 4 &&
                        std::all_of(text.begin() + k, text.begin() + run_end, is_digit_char)) {
                        k = run_end;
                        continue;
                    }
                }
                out[size++] = lower_chars[static_cast<unsigned char>(text[k++])];
            }
            if (size == word_start) {
                size = before_word; // nothing was left of it
                continue;
            }
        }
        const char first = out[word_start];
        if (first >= 'a' && first <= 'z' &&
            !is_minor_word(std::string_view(out + word_start, size - word_start)))
            out[word_start] = char(first - 'a' + 'A');
    }
}

// Working buffers of one thread, kept from name to name; a very long name's
// are given back afterwards.
struct AsciiScratch {
    std::string input;
    std::string untagged;
    std::string title;

    void trim()
    {
        constexpr size_t kept_capacity = 4096; // bytes
        for (std::string *buffer : {&input, &untagged, &title}) {
            if (buffer->capacity() > kept_capacity)
                std::string().swap(*buffer);
        }
    }
};

// What the ASCII scanner made of a text.
struct AsciiTitle {
    enum class Kind {
        other_text,    // not ASCII throughout: for the patterns
        title,         // `title`, in the thread's scratch; empty for no title
        whole_address, // an address that does not split: title-cased as a whole
    };
    Kind kind;
    std::string_view title;
};

// display_name_by_patterns() for a non-empty text in ASCII, up to turning
// the title into a QString. The scratch is trimmed by the caller once the
// title has been read.
AsciiTitle ascii_title(const QString &url_path, AsciiScratch &scratch)
{
    const size_t size = size_t(url_path.size());
    scratch.input.resize(size);
    char *const input = scratch.input.data();
    const char16_t *const units = QStringView(url_path).utf16();
    for (size_t i = 0; i < size; ++i) {
        if (units[i] >= 0x80)
            return {AsciiTitle::Kind::other_text, {}};
        input[i] = char(units[i]);
    }

    std::string_view path(input, size);
    if (path.starts_with("http")) {
        const std::optional<std::string_view> address = ascii_address_path(path);
        if (!address)
            return {AsciiTitle::Kind::whole_address, {}};
        path = *address;
    }
    while (!path.empty() && path.front() == '/')
        path.remove_prefix(1);
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);

    if (may_hold_version_tag(path)) {
        scratch.untagged.resize(path.size());
        path = std::string_view(scratch.untagged.data(), remove_version_tags(path, scratch.untagged.data()));
    }
    scratch.title.resize(path.size());
    return {AsciiTitle::Kind::title,
            std::string_view(scratch.title.data(), title_words(path, scratch.title.data()))};
}

thread_local AsciiScratch scratch;

struct TrimScratch {
    ~TrimScratch() { scratch.trim(); }
};

// display_name_by_patterns() for a non-empty text in ASCII; nothing for any
// other text.
std::optional<QString> ascii_display_name(const QString &url_path)
{
    const TrimScratch trim;
    const AsciiTitle found = ascii_title(url_path, scratch);
    switch (found.kind) {
    case AsciiTitle::Kind::other_text:
        return std::nullopt;
    case AsciiTitle::Kind::whole_address: {
        QString text = url_path;
        text.replace(u'-', u' ').replace(u'_', u' ');
        return title_case_by_cased_property(text);
    }
    case AsciiTitle::Kind::title:
        break;
    }
    return found.title.empty() ? unknown_game()
                               : QString::fromLatin1(found.title.data(), qsizetype(found.title.size()));
}

} // namespace

QString display_name(const QString &url_path)
{
    if (url_path.isEmpty())
        return unknown_game();
    if (std::optional<QString> name = ascii_display_name(url_path))
        return *std::move(name);
    return display_name_by_patterns(url_path);
}

qsizetype write_display_name(const QString &url_path, char16_t *out, qsizetype capacity)
{
    if (url_path.isEmpty())
        return -1;
    const TrimScratch trim;
    const AsciiTitle found = ascii_title(url_path, scratch);
    if (found.kind != AsciiTitle::Kind::title)
        return -1;
    if (found.title.empty()) {
        const QString unknown = unknown_game();
        if (unknown.size() > capacity)
            return -1;
        std::copy_n(unknown.utf16(), unknown.size(), out);
        return unknown.size();
    }
    if (qsizetype(found.title.size()) > capacity)
        return -1;
    std::copy(found.title.begin(), found.title.end(), out);
    return qsizetype(found.title.size());
}
