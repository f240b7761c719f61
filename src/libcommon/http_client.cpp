#include "libcommon/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "libcommon/errors.hpp"

namespace korvel {

namespace {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct BodySink {
    std::string* body;
    std::optional<std::size_t> max;
    bool over = false;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    size_t len = size * n;
    if (sink->max && sink->body->size() + len > *sink->max) {
        sink->over = true;
        return 0;  // libcurl ends the transfer with a write error
    }
    sink->body->append(data, len);
    return len;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
    std::string line(data, size * n);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        auto b = value.find_first_not_of(" \t");
        auto e = value.find_last_not_of(" \t\r\n");
        headers->emplace_back(line.substr(0, colon),
                              b == std::string::npos ? "" : value.substr(b, e - b + 1));
    } else if (line.rfind("HTTP/", 0) == 0) {
        headers->clear();  // a new response (after 100 Continue or a redirect)
    }
    return size * n;
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

HttpClientResponse http_request(const HttpClientRequest& req) {
    global_init();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) throw OSError("cannot make an HTTP client handle");
    CURL* c = curl.get();
    HttpClientResponse out;

    curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (req.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // 0 would mean "no time limit" to libcurl: every exchange is bounded.
    long timeout_ms = std::max(1L, static_cast<long>(req.timeout * 1000));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle && *bundle)
        curl_easy_setopt(c, CURLOPT_CAINFO, bundle);

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    auto add = [&](const std::string& line) {
        curl_slist* l = curl_slist_append(headers.get(), line.c_str());
        if (!l) throw OSError("cannot build request headers");
        headers.release();
        headers.reset(l);
    };
    auto clean = [](const std::string& s) {
        return s.find_first_of("\r\n", 0) == std::string::npos && s.find('\0') == std::string::npos;
    };
    for (const auto& [k, v] : req.headers) {
        if (!clean(k) || !clean(v)) throw OSError("refusing a header with a line break: '" + k + "'");
        add(v.empty() ? k + ";" : k + ": " + v);
    }
    // Without a body no Expect or content type is wanted; with one, no 100-continue round trip.
    add("Expect:");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

    std::string cookie;
    for (const auto& [k, v] : req.cookies) {
        if (!cookie.empty()) cookie += "; ";
        cookie += k + "=" + v;
    }
    if (!cookie.empty()) curl_easy_setopt(c, CURLOPT_COOKIE, cookie.c_str());

    if (req.body) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body->data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    BodySink sink{&out.body, req.max_body};
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    // A declared length over the bound is refused before any of the body is read.
    // (0 would mean "no bound" to libcurl; the sink refuses any byte then.)
    if (req.max_body && *req.max_body > 0)
        curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*req.max_body));
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &out.headers);

    char err[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);
    CURLcode rc = curl_easy_perform(c);
    if (sink.over || rc == CURLE_FILESIZE_EXCEEDED)
        throw OSError("HTTP request to '" + req.url + "' failed: the answer is larger than " +
                      std::to_string(*req.max_body) + " bytes");
    if (rc != CURLE_OK)
        throw OSError(std::string("HTTP request to '") + req.url +
                      "' failed: " + (err[0] ? err : curl_easy_strerror(rc)));
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
    return out;
}

}  // namespace korvel
