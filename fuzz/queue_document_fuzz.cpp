// The queue file scanner on any text (a queue file is written by every node of the shared
// folder). A document it reads writes back the document that the JSON reader finds in the text,
// in either form, and its written text reads back to the same.

#include "fuzz/fuzz_target.hpp"
#include "libcommon/errors.hpp"
#include "libcommon/json_text.hpp"
#include "libstorage/queue_document.hpp"

KWS_FUZZ_TARGET(queue_document) {
    using namespace korvel;
    const std::string text(fuzz::as_text(data, size));
    for (std::optional<int> indent : {std::optional<int>(), std::optional<int>(4)}) {
        try {
            auto doc = QueueDocument::read(text, "kws_shared.json", indent);
            if (!doc) continue;
            for (const auto& e : doc->queue()) (void)e.view();
            const std::string written = doc->write();
            const std::string whole = to_json(doc->whole(), indent);
            // A kept element is written as it was read (a number's text is not read again):
            // compared as the documents that readers find in both texts.
            KWS_FUZZ_CHECK(to_json(parse_json(written), indent) == whole);
            // What was written reads back to the same document.
            auto again = QueueDocument::read(written, "kws_shared.json", indent);
            KWS_FUZZ_CHECK(again && again->write() == written);
        } catch (const KorvelError&) {
        }
    }
    return 0;
}
