#include "libservice/service_descriptor.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "libcommon/errors.hpp"
#include "libcommon/file_io.hpp"
#include "libcommon/json_text.hpp"
#include "libcommon/paths.hpp"
#include "libservice/service_messages.hpp"

namespace korvel {
namespace json = boost::json;
namespace msg = service_messages;

namespace {

constexpr std::int64_t kMinBatchMaxvalue = 1;
constexpr std::int64_t kMaxBatchMaxvalue = 65535;

[[noreturn]] void json_not_found(const ConfigData& cfg, const std::string& path) {
    if (cfg.kws_debug) std::cout << (msg::debug_json_not_found(path) + "\n") << std::flush;
    throw RuntimeError(std::string(msg::kJsonNotFound));
}

// Up to kMaxServiceFileSize bytes of the regular file open on `fd`; none when it is no regular
// file. O_NONBLOCK at the open and the fstat after it keep a file swapped for a FIFO from
// blocking the caller.
std::optional<std::string> read_head(UniqueFd fd, const std::string& path) {
    if (!fd) {
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == EXDEV) return std::nullopt;
        throw_os_error(path, errno);
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) throw_os_error(path, errno);
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    std::string buf;
    read_all(fd.get(), buf, path, kMaxServiceFileSize);
    return buf;
}

constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;

// `path` from the folder `root` that holds it (lexically, checked before): "." for `root` itself.
std::string relative_to(const std::string& path, std::string_view root) {
    const std::string p = abspath(path), r = abspath(root);
    if (p == r) return ".";
    return p.substr(r == "/" ? 1 : r.size() + 1);
}

// `relative` opened under the folder `root` without ever leaving it: every step, links included,
// is resolved by the kernel beneath `root`, so that a link in a tenant's folder cannot reach
// another tenant's. Where the kernel lacks openat2, the resolved path is checked, then opened.
UniqueFd open_beneath(const std::string& root, const std::string& relative) {
    UniqueFd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return dir;
    open_how how{};
    how.flags = kReadFlags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    int fd = static_cast<int>(::syscall(SYS_openat2, dir.get(), relative.c_str(), &how, sizeof how));
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return UniqueFd(fd);
    const std::string full = path_join(root, relative);
    if (!resolves_within(full, root)) {
        errno = EXDEV;
        return UniqueFd();
    }
    return UniqueFd(::open(full.c_str(), kReadFlags));
}

// "batch-maxvalue" as a whole number: its decimal text and whether it lies in the accepted range.
// Fractions are cut toward zero; a text must hold a whole number in decimal digits.
std::pair<std::string, bool> whole_number(const json::value& v) {
    auto in_range = [](std::int64_t n) { return n >= kMinBatchMaxvalue && n <= kMaxBatchMaxvalue; };
    switch (v.kind()) {
        case json::kind::int64:
            return {std::to_string(v.get_int64()), in_range(v.get_int64())};
        case json::kind::uint64:
            return {std::to_string(v.get_uint64()),
                    v.get_uint64() <= static_cast<std::uint64_t>(kMaxBatchMaxvalue)};
        case json::kind::double_: {
            double t = std::trunc(v.get_double());
            if (std::fabs(t) < 1e18) {
                auto n = static_cast<std::int64_t>(t);
                return {std::to_string(n), in_range(n)};
            }
            char buf[400];
            std::snprintf(buf, sizeof buf, "%.0f", t);
            return {buf, false};
        }
        case json::kind::string: {
            std::string_view s = v.get_string();
            auto space = [](char c) {
                return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
            };
            while (!s.empty() && space(s.front())) s.remove_prefix(1);
            while (!s.empty() && space(s.back())) s.remove_suffix(1);
            bool negative = false;
            if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
                negative = s.front() == '-';
                s.remove_prefix(1);
            }
            bool digits = !s.empty();
            for (char c : s) digits = digits && c >= '0' && c <= '9';
            if (!digits)
                throw ValueError("Invalid literal for batch-maxvalue: '" + std::string(v.get_string()) + "'");
            while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
            if (s.size() > 18) return {(negative ? "-" : "") + std::string(s), false};
            std::int64_t n = std::stoll(std::string(s));
            if (negative) n = -n;
            return {std::to_string(n), in_range(n)};
        }
        default:
            throw TypeError("Invalid type for batch-maxvalue: '" + std::string(json_type_name(v)) + "'");
    }
}

bool ends_with_acu(std::string_view p) {
    if (p.size() < 4) return false;
    std::string_view tail = p.substr(p.size() - 4);
    return tail[0] == '.' && (tail[1] | 0x20) == 'a' && (tail[2] | 0x20) == 'c' && (tail[3] | 0x20) == 'u';
}

std::string text_form(const json::value& v) {
    return v.is_string() ? std::string(v.get_string()) : to_json(v);
}

// A number setting as the file wrote it (5 stays an integer), or its typed value when null.
json::value setting_number(const json::value& raw, double typed) {
    return raw.is_number() ? raw : json::value(typed);
}

}  // namespace

bool resolves_within(const std::string& path, const std::string& root) {
    char buf[PATH_MAX];
    if (!::realpath(root.c_str(), buf)) return false;
    const std::string real_root = buf;
    // The deepest part of `path` that exists: what is not there yet cannot lead elsewhere.
    std::string p = normpath(abspath(path));
    std::string rest;
    while (!::realpath(p.c_str(), buf)) {
        if (errno != ENOENT && errno != ENOTDIR) return false;
        std::string parent = dirname_of(p);
        if (parent == p) return false;
        rest = p.substr(parent.size() + (parent.ends_with('/') ? 0 : 1)) + (rest.empty() ? "" : "/" + rest);
        p = parent;
    }
    return path_is_within(rest.empty() ? std::string(buf) : normpath(path_join(buf, rest)), real_root);
}

std::string normalised_service_path(std::string_view path_ambiente, std::string_view path_json) {
    if (path_ambiente.empty()) return std::string(path_json);
    while (!path_json.empty() && path_json.front() == '/') path_json.remove_prefix(1);
    return normpath(path_json);
}

json::object get_service_from_file(const ConfigData& cfg, std::string_view path_ambiente,
                                   std::string_view path_json) {
    json::object rec;
    rec["_path_ambiente"] = path_ambiente;
    // Every path of the record is the normalised one: a descriptor found through ".." runs from
    // the folder it was found in.
    rec["_path_json"] = normalised_service_path(path_ambiente, path_json);
    rec["content-type"] = "application/json";
    rec["request-size"] = cfg.max_request_size;
    rec["response-size"] = cfg.max_response_size;
    rec["batch-maxvalue"] = 100;
    rec["audience"] = json::array{"urn:palvows"};

    std::string file_path;
    std::string read_path;
    if (!path_ambiente.empty()) {
        // The file read is the normalised path that was checked, so that a symlinked folder under
        // the environment cannot turn a ".." that looks contained into one that is not.
        file_path = normpath(path_join(path_ambiente, normalised_service_path(path_ambiente, path_json)));
        read_path = file_path;
        if (!path_is_within(abspath(read_path), abspath(path_ambiente))) json_not_found(cfg, file_path);
    } else {
        file_path = std::string(path_json);
        read_path = file_path;
    }

    std::optional<std::string> text =
        path_ambiente.empty()
            ? read_head(UniqueFd(::open(read_path.c_str(), kReadFlags)), read_path)
            : read_head(open_beneath(std::string(path_ambiente), relative_to(read_path, path_ambiente)),
                        read_path);
    if (!text) json_not_found(cfg, file_path);
    if (text->size() >= kMaxServiceFileSize) throw InvalidServiceDescriptor(msg::too_big(file_path));

    json::value parsed = parse_json(*text);
    if (!parsed.is_object())
        throw JsonParseError("The service file '" + file_path + "' does not hold a JSON object");
    for (auto& kv : parsed.get_object()) rec.insert_or_assign(kv.key(), std::move(kv.value()));

    rec["_service_json"] = file_path;

    const json::value* lang = rec.if_contains("lang");
    if (!lang) throw InvalidServiceDescriptor(msg::missing_key("lang", file_path));
    const json::object* workers = cfg.kws_workers.map;
    if (!lang->is_string() || !workers || !workers->contains(lang->get_string()))
        throw InvalidServiceDescriptor(msg::unsupported_lang(text_form(*lang)));

    auto [maxvalue, in_range] = whole_number(rec.at("batch-maxvalue"));
    if (!in_range) throw InvalidServiceDescriptor(msg::invalid_batch_maxvalue(maxvalue));

    for (std::string_view key : {"program", "encoding", "lang", "wait"})
        if (!rec.contains(key)) throw InvalidServiceDescriptor(msg::missing_key(key, file_path));

    const json::value& audience = rec.at("audience");
    if (!audience.is_array())
        throw InvalidServiceDescriptor(msg::invalid_audience_type(json_type_name(audience)));
    for (const auto& a : audience.get_array())
        if (!a.is_string()) throw InvalidServiceDescriptor(msg::invalid_audience_key_type(json_type_name(a)));

    if (auto it = rec.find("worker_timeout"); it != rec.end()) {
        json::value moved = std::move(it->value());
        rec.erase(it);
        rec["worker-timeout"] = std::move(moved);
    }
    if (!rec.contains("worker-timeout"))
        rec["worker-timeout"] = json_truth(rec.at("wait"))
                                    ? setting_number(cfg.at("worker_timeout"), cfg.worker_timeout)
                                    : setting_number(cfg.at("batch_timeout"), cfg.batch_timeout);

    rec["_service_path"] = dirname_of(file_path);

    const json::value& program = rec.at("program");
    if (!program.is_string())
        throw InvalidServiceDescriptor("Invalid program type '" + std::string(json_type_name(program)) + "'");
    std::string prog(program.get_string());
    if (prog.find('/') != std::string::npos)
        rec["program"] = normpath(path_join(path_ambiente, prog));
    else if (ends_with_acu(prog))
        rec["program"] = prog.substr(0, prog.size() - 4);

    json::object out;
    out.reserve(ALLOWED_SERVICE_KEYS.size());
    for (std::string_view key : ALLOWED_SERVICE_KEYS)
        if (auto* v = rec.if_contains(key)) out.emplace(key, std::move(*v));
    return out;
}

}  // namespace korvel
