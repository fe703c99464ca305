// display_name on any text: UTF-8 as a file holds it, or UTF-16 with lone
// surrogates as a QString may hold it.
#include "catalogue/display_name.h"
#include "fuzz_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString path = fuzz_text(data, size);
    const QString name = display_name(path);
    FUZZ_CHECK(!name.isEmpty());
    // It depends on its argument alone.
    FUZZ_CHECK(display_name(path) == name);
    return 0;
}
