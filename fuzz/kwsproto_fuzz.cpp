// The readers of worker frames: a frame from a worker is outside input. Each reader either
// declines, reads, or throws one of its documented kinds; a word it reads builds back the same.

#include "fuzz/fuzz_target.hpp"
#include "libcommon/errors.hpp"
#include "libkwsproto/kwsproto.hpp"

KWS_FUZZ_TARGET(kwsproto) {
    using namespace korvel;
    std::string_view frame = fuzz::as_text(data, size);
    try {
        if (auto code = read_retcode(frame)) {
            KWS_FUZZ_CHECK(is_retcode(frame));
            (void)create_retcode(*code);
        }
    } catch (const ValueError&) {
    }
    try {
        if (auto p = read_progress(frame)) KWS_FUZZ_CHECK(is_progress(frame));
    } catch (const ValueError&) {
    }
    if (auto r = read_register(frame)) {
        KWS_FUZZ_CHECK(is_register(frame));
        KWS_FUZZ_CHECK(r->size() == 1 || r->size() == 2);
        if (r->size() == 2) KWS_FUZZ_CHECK(create_register((*r)[0], (*r)[1]) == frame);
    }
    try {
        if (auto t = read_traceback(frame)) {
            KWS_FUZZ_CHECK(is_traceback(frame));
            for (const auto& part : *t) KWS_FUZZ_CHECK(is_valid_utf8(part));
        }
    } catch (const KorvelError&) {
    }
    (void)(is_online(frame) || is_timedout(frame) || is_submit(frame) || is_ping(frame) ||
           is_register_ack(frame) || is_timedout_ack(frame) || is_progress_ack(frame));
    return 0;
}
