// The catalogue file's bytes, whatever they are: the JSON reader, the record
// extraction and the display names of what loads.
#include "catalogue/catalogue_file.h"
#include "catalogue/json_reader.h"
#include "fuzz_text.h"

#include <QByteArrayView>

namespace {

// Checks that containers nest properly and that every raw text decodes.
class CheckingHandler final : public JsonHandler {
public:
    qsizetype depth = 0;
    QList<bool> open; // is_object for each open container

    void begin_container(bool is_object) override
    {
        open.append(is_object);
        ++depth;
    }
    void end_container(bool is_object) override
    {
        // An end must match the innermost open container, so "[}" may not be reported as a closed
        // object. The empty test comes first because last() needs an element.
        FUZZ_CHECK(!open.isEmpty() && open.last() == is_object);
        open.removeLast();
        --depth;
    }
    void member_name(QByteArrayView raw) override
    {
        // A name may come only directly inside an object; with an array innermost, last() is
        // false.
        FUZZ_CHECK(!open.isEmpty() && open.last());
        (void)decode_json_string(raw);
    }
    void scalar(JsonScalar kind, QByteArrayView raw) override
    {
        if (kind == JsonScalar::string)
            (void)decode_json_string(raw);
        else if (kind == JsonScalar::number)
            (void)json_number_is_zero(raw);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArrayView bytes(data, qsizetype(size));

    const CatalogueOutcome outcome = parse_catalogue(bytes);
    if (outcome.kind == CatalogueOutcome::Kind::loaded) {
        FUZZ_CHECK(outcome.error.isEmpty());
        FUZZ_CHECK(display_names(outcome.games).size() == outcome.games.size());
    } else {
        // The bytes are handed over directly, so an absent file is no possible outcome here.
        FUZZ_CHECK(outcome.kind != CatalogueOutcome::Kind::missing);
        FUZZ_CHECK(outcome.games.isEmpty());
        FUZZ_CHECK(!outcome.error.isEmpty() && !outcome.error.contains(u'\n'));
    }

    const qsizetype bad_byte = invalid_utf8_offset(bytes);
    // -1 means no bad byte, so empty input allows only -1.
    FUZZ_CHECK(bad_byte >= -1 && bad_byte < bytes.size());
    // Holds in both directions: a bad byte must give this load error, and this message must not
    // appear for valid UTF-8. Load errors with another message count as valid UTF-8 here.
    FUZZ_CHECK((bad_byte < 0) == (outcome.kind != CatalogueOutcome::Kind::load_error ||
                                  !outcome.error.startsWith(u"The file is not UTF-8")));
    if (bad_byte >= 0)
        return 0; // the reader's precondition

    CheckingHandler handler;
    // A second pass over the same bytes, whose verdict must agree with the outcome above: a syntax
    // error in one is a syntax error in the other.
    const auto syntax = read_json(bytes, handler);
    if (syntax) {
        FUZZ_CHECK(outcome.kind == CatalogueOutcome::Kind::syntax_error);
        FUZZ_CHECK(syntax->line >= 1 && syntax->column >= 1 && syntax->offset >= 0);
        // The offset may equal the size, for text that ends too early: for a lone "[", offset 1 is
        // accepted.
        FUZZ_CHECK(syntax->offset <= bytes.size());
        FUZZ_CHECK(!syntax->message().contains(u'\n'));
    } else {
        FUZZ_CHECK(outcome.kind != CatalogueOutcome::Kind::syntax_error);
        // Checked only after a full read, since a syntax error can leave containers open.
        FUZZ_CHECK(handler.depth == 0 && handler.open.isEmpty());
    }
    return 0;
}
