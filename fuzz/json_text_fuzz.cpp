// The JSON reader on any text, and the writer on whatever it accepts: the written text must read
// back to a value that is written the same way (one or four spaces of indent alike).

#include "fuzz/fuzz_target.hpp"
#include "libcommon/errors.hpp"
#include "libcommon/json_text.hpp"

KWS_FUZZ_TARGET(json_text) {
    using namespace korvel;
    boost::json::value v;
    try {
        v = parse_json(fuzz::as_text(data, size));
    } catch (const JsonParseError&) {
        return 0;
    }
    // Whatever was read is writable: no Infinity, no NaN.
    const std::string once = to_json(v);
    const std::string indented = to_json(v, 4);
    KWS_FUZZ_CHECK(to_json(parse_json(once)) == once);
    KWS_FUZZ_CHECK(to_json(parse_json(indented), 4) == indented);
    KWS_FUZZ_CHECK(to_json(parse_json(indented)) == once);
    return 0;
}
