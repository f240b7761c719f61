#pragma once
// A raw HTTPS/1.1 client for end-to-end tests: it sends exactly the bytes a test builds and
// returns the answer as it came on the wire (status line, headers in order, chunked framing),
// so that framing and header order can be checked. Certificates are not verified: the tests'
// servers use throw-away self-signed ones.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace korvel::testing {

struct RawResponse {
    int status = 0;
    std::string status_line;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string raw_body;  ///< as framed on the wire
    std::string body;      ///< de-chunked
    bool chunked = false;

    const std::string* header(const std::string& name) const {
        for (const auto& [k, v] : headers)
            if (strcasecmp(k.c_str(), name.c_str()) == 0) return &v;
        return nullptr;
    }
};

class TlsClient {
  public:
    explicit TlsClient(int port, double timeout_s = 10) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{static_cast<time_t>(timeout_s), 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            cleanup();
            throw std::runtime_error("connect failed");
        }
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        if (SSL_connect(ssl_) != 1) {
            cleanup();
            throw std::runtime_error("TLS handshake failed");
        }
    }
    ~TlsClient() { cleanup(); }
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    void send(const std::string& bytes) {
        size_t off = 0;
        while (off < bytes.size()) {
            int n = SSL_write(ssl_, bytes.data() + off, static_cast<int>(bytes.size() - off));
            if (n <= 0) throw std::runtime_error("TLS write failed");
            off += static_cast<size_t>(n);
        }
    }

    /// Sends a request with the given method, path, headers and body; "Host: 127.0.0.1" unless
    /// the headers name a Host of their own.
    RawResponse request(const std::string& method, const std::string& path,
                        const std::vector<std::pair<std::string, std::string>>& headers,
                        const std::string& body = "", bool with_length = true) {
        std::string r = method + " " + path + " HTTP/1.1\r\n";
        bool own_host = false;
        for (const auto& h : headers) own_host = own_host || strcasecmp(h.first.c_str(), "Host") == 0;
        if (!own_host) r += "Host: 127.0.0.1\r\n";
        for (const auto& [k, v] : headers) r += k + ": " + v + "\r\n";
        if (with_length) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        r += "\r\n" + body;
        send(r);
        return read_response();
    }

    /// A JSON POST with an optional extra header list.
    RawResponse post(const std::string& path, const std::string& body = "{}",
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
        headers.insert(headers.begin(), {"Content-Type", "application/json"});
        return request("POST", path, headers, body);
    }

    /// The next answer has no body whatever its headers say (the answer to HEAD).
    void expect_no_body() { no_body_ = true; }

    RawResponse read_response() {
        RawResponse r;
        std::string line = read_line();
        r.status_line = line;
        if (line.size() < 12) throw std::runtime_error("bad status line: " + line);
        r.status = std::stoi(line.substr(9, 3));
        std::optional<size_t> length;
        while (true) {
            line = read_line();
            if (line.empty()) break;
            auto c = line.find(':');
            std::string k = line.substr(0, c), v = line.substr(c + 1);
            while (!v.empty() && v.front() == ' ') v.erase(0, 1);
            r.headers.emplace_back(k, v);
            if (strcasecmp(k.c_str(), "Transfer-Encoding") == 0 && v == "chunked") r.chunked = true;
            if (strcasecmp(k.c_str(), "Content-Length") == 0) length = std::stoul(v);
        }
        if (r.status == 204 || r.status == 304 || no_body_) {
            no_body_ = false;
        } else if (r.chunked) {
            while (true) {
                std::string size_line = read_line();
                r.raw_body += size_line + "\r\n";
                size_t n = std::stoul(size_line, nullptr, 16);
                std::string chunk = read_exact(n + 2);
                r.raw_body += chunk;
                if (n == 0) break;
                r.body += chunk.substr(0, n);
            }
        } else if (length) {
            r.body = read_exact(*length);
            r.raw_body = r.body;
        }
        return r;
    }

    /// True when the server has closed the connection (a read returns end of stream).
    bool closed_by_peer() {
        char c;
        int n = SSL_read(ssl_, &c, 1);
        return n <= 0;
    }

  private:
    bool fill() {
        char buf[16384];
        int n = SSL_read(ssl_, buf, sizeof buf);
        if (n <= 0) return false;
        in_.append(buf, static_cast<size_t>(n));
        return true;
    }
    std::string read_line() {
        while (true) {
            auto k = in_.find("\r\n");
            if (k != std::string::npos) {
                std::string line = in_.substr(0, k);
                in_.erase(0, k + 2);
                return line;
            }
            if (!fill()) throw std::runtime_error("connection closed while reading a line");
        }
    }
    std::string read_exact(size_t n) {
        while (in_.size() < n)
            if (!fill()) throw std::runtime_error("connection closed while reading a body");
        std::string out = in_.substr(0, n);
        in_.erase(0, n);
        return out;
    }
    void cleanup() {
        if (ssl_) {
            SSL_shutdown(ssl_);
            SSL_free(ssl_);
            ssl_ = nullptr;
        }
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
        if (ctx_) {
            SSL_CTX_free(ctx_);
            ctx_ = nullptr;
        }
    }

    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
    std::string in_;
    bool no_body_ = false;
};

}  // namespace korvel::testing
