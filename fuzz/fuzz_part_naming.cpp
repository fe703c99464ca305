// The part-naming functions on any link, game name and file host domain.
#include "base/text.h"
#include "download/part_naming.h"
#include "fuzz_text.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <string>

namespace {

// The cap and the provider's own end marker leave input for the texts consumed later. Each text
// chooses its encoding by its own first byte, so one input can mix UTF-8 and raw UTF-16.
QString consume_text(FuzzedDataProvider &provider)
{
    const std::string bytes = provider.ConsumeRandomLengthString(1024);
    return fuzz_text(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzedDataProvider provider(data, size);
    // The order of these calls decides what an input means; changing it gives saved inputs other
    // values.
    const bool is_optional = provider.ConsumeBool();
    const qint64 bytes_value = provider.ConsumeIntegral<qint64>();
    const QString domain = consume_text(provider);
    const QString game_name = consume_text(provider);
    const QString url = consume_text(provider);

    const QString filename = extract_filename(url, game_name, is_optional, domain);
    FUZZ_CHECK(!filename.isEmpty());
    FUZZ_CHECK(filename != u"." && filename != u"..");
    // The name has to stay a single path component: a slash would point into another folder, and a
    // zero character would cut the path short in system calls.
    FUZZ_CHECK(!filename.contains(u'/') && !filename.contains(QChar(0)));

    const QString fallback = QStringLiteral("fallback");
    const QString shown = link_display_name(url, fallback);
    if (shown != fallback) {
        FUZZ_CHECK(!shown.contains(u'/') && url.endsWith(shown));
        FUZZ_CHECK(code_point_count(shown) >= 5);
    }

    // Optional exactly when the shown name holds a keyword, in any case.
    const QString lowered = full_lower_case(link_display_name(url, QStringLiteral("download_part")));
    // The fallback text is searched like any other name, so a keyword found in it would make every
    // link that falls back optional.
    bool has_keyword = false;
    for (const QStringView keyword : optional_part_keywords)
        has_keyword = has_keyword || lowered.contains(keyword);
    FUZZ_CHECK(link_is_optional(url) == has_keyword);

    const QString formatted = format_bytes(bytes_value);
    FUZZ_CHECK(!formatted.isEmpty() && formatted.contains(u' '));
    // Below 1024 the count is shown whole with one decimal, 512 as "512.0 B". Zero is exempt from
    // that form, and negative values need only the space.
    if (bytes_value >= 0 && bytes_value < 1024)
        FUZZ_CHECK(bytes_value == 0 || formatted == QString::number(bytes_value) + QStringLiteral(".0 B"));
    return 0;
}
