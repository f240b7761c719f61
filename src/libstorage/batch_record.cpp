/*
 * Builds the JSON record of a queued batch and strips its run payload once it has ended.
 * make_batch_record fills every key up front, with nulls for the fields a running node sets later,
 * so each record has the same keys in the same order. drop_run_payload acts only on statuses that
 * is_ended_status accepts, and reports whether it removed anything.
 */
#include "libstorage/batch_record.hpp"

#include <boost/json/array.hpp>

#include "libcommon/base64.hpp"
#include "libcommon/uuid.hpp"
#include "libstorage/storage_messages.hpp"

namespace korvel {

namespace json = boost::json;

json::object make_batch_record(const json::object& service, const json::object& session,
                               std::string_view path, const std::vector<std::string>& selector,
                               std::string_view body, const json::object& resenv) {
    json::object batch;
    batch["uuid"] = uuid1();
    batch["session"] = session;
    batch["service"] = service;
    batch["path"] = path;
    json::array sel;
    sel.reserve(selector.size());
    for (const auto& s : selector) sel.emplace_back(s);
    batch["selector"] = std::move(sel);
    batch["request"] = json::object{
        {"content-type", "application/json"}, {"encoding", "utf-8"}, {"bytes", base64_encode_mime(body)}};
    batch["resenv"] = resenv;
    batch["status"] = storage_text::kScheduled;
    const json::value* max = service.if_contains("batch-maxvalue");
    // Progress starts at value -1; without a "batch-maxvalue" in the descriptor, "max" is stored
    // as null rather than left out.
    batch["progress"] = json::object{{"min", 0}, {"max", max ? *max : json::value()}, {"value", -1}};
    for (const char* k : {"start_time", "node_url", "node_uuid", "node_life", "exception", "traceback",
                          "end_time", "retcode", "response"})
        batch[k] = nullptr;
    return batch;
}

bool is_ended_status(std::string_view status) {
    namespace st = storage_text;
    return status == st::kFinished || status == st::kError || status == st::kCancelled ||
           status == st::kKilled;
}

bool drop_run_payload(json::object& batch) {
    const json::value* status = batch.if_contains("status");
    // A missing or non-string status counts as not ended: the record is left whole and false is
    // returned.
    if (!status || !status->is_string() || !is_ended_status(status->get_string())) return false;
    bool changed = false;
    if (json::value* request = batch.if_contains("request"); request && request->is_object())
        changed |= request->get_object().stable_erase("bytes") != 0;
    // Any non-null resenv, even an empty object, is replaced by null and counts as a change; an
    // already null resenv leaves the flag as it is.
    if (json::value* resenv = batch.if_contains("resenv"); resenv && !resenv->is_null()) {
        *resenv = nullptr;
        changed = true;
    }
    if (json::value* session = batch.if_contains("session"); session && session->is_object())
        changed |= session->get_object().stable_erase("auth") != 0;
    return changed;
}

}  // namespace korvel
