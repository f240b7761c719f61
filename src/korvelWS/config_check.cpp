#include "korvelWS/config_check.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/object.hpp>
#include <exception>
#include <memory>
#include <set>

#include "libcommon/file_io.hpp"
#include "libcommon/json_text.hpp"
#include "libcommon/paths.hpp"
#include "libconfig/korvel_config.hpp"
#include "libkorvel/metrics.hpp"
#include "libresources/korvel_resources.hpp"

namespace korvel {

namespace json = boost::json;

namespace {

std::string openssl_reason() {
    unsigned long e = ::ERR_get_error();
    ::ERR_clear_error();
    if (!e) return "not valid";
    char buf[256];
    ::ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

// A readable regular file, or why not.
std::string unreadable(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "does not exist";
    if (!S_ISREG(st.st_mode)) return "is not a regular file";
    if (::access(path.c_str(), R_OK) != 0) return "cannot be read";
    return {};
}

void check_tls(const ConfigData& cfg, std::vector<std::string>& faults) {
    std::string crt = abspath(cfg.path_ssl_crt), key = abspath(cfg.path_ssl_key);
    bool files_ok = true;
    for (auto [name, path] : {std::pair{"path_ssl_crt", crt}, std::pair{"path_ssl_key", key}}) {
        if (std::string why = unreadable(path); !why.empty()) {
            faults.push_back(std::string(name) + ": '" + path + "' " + why);
            files_ok = false;
        }
    }
    if (!files_ok) return;
    std::unique_ptr<SSL_CTX, decltype(&::SSL_CTX_free)> ctx(::SSL_CTX_new(TLS_server_method()),
                                                            ::SSL_CTX_free);
    if (::SSL_CTX_use_certificate_chain_file(ctx.get(), crt.c_str()) != 1) {
        faults.push_back("path_ssl_crt: '" + crt + "' holds no certificate: " + openssl_reason());
        return;
    }
    if (::SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM) != 1) {
        faults.push_back("path_ssl_key: '" + key + "' holds no private key: " + openssl_reason());
        return;
    }
    if (::SSL_CTX_check_private_key(ctx.get()) != 1)
        faults.push_back("path_ssl_key: '" + key + "' is not the key of the certificate '" + crt + "'");
}

bool pem_key(const std::string& text, bool is_private) {
    std::unique_ptr<BIO, decltype(&::BIO_free)> bio(
        ::BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), ::BIO_free);
    EVP_PKEY* k = is_private ? ::PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                             : ::PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
    ::ERR_clear_error();
    if (!k) return false;
    ::EVP_PKEY_free(k);
    return true;
}

// The per-host key maps: every file named must be there and hold a PEM key, and so must every
// text given inline.
void check_keys(const ConfigData& cfg, std::vector<std::string>& faults) {
    struct Pair {
        const char* file_key;
        const char* data_key;
        const PerHost& files;
        bool is_private;
    };
    for (const Pair& p :
         {Pair{"jwt_public_key_file", "jwt_public_key_data", cfg.jwt_public_key_file, false},
          Pair{"jwt_private_key_file", "jwt_private_key_data", cfg.jwt_private_key_file, true}}) {
        std::set<std::string> from_files;
        if (!p.files.null()) {
            for (const auto& kv : *p.files.map) {
                std::string where = std::string(p.file_key) + "[\"" + std::string(kv.key()) + "\"]";
                if (!kv.value().is_string()) {
                    faults.push_back(where + ": must be a text");
                    continue;
                }
                std::string path(kv.value().get_string());
                from_files.insert(std::string(kv.key()));
                if (std::string why = unreadable(path); !why.empty())
                    faults.push_back(where + ": '" + path + "' " + why);
                else if (!pem_key(read_file(path), p.is_private))
                    faults.push_back(where + ": '" + path + "' holds no PEM " +
                                     (p.is_private ? "private" : "public") + " key");
            }
        }
        const json::value& data = cfg.at(p.data_key);
        if (!data.is_object()) continue;
        for (const auto& kv : data.get_object()) {
            if (from_files.count(std::string(kv.key()))) continue;
            std::string where = std::string(p.data_key) + "[\"" + std::string(kv.key()) + "\"]";
            if (kv.value().is_null()) continue;
            if (!kv.value().is_string() || !pem_key(std::string(kv.value().get_string()), p.is_private))
                faults.push_back(where + ": holds no PEM " +
                                 std::string(p.is_private ? "private" : "public") + " key");
        }
    }
}

// Every resource database, read as a start reads them (a missing file is accepted: its tenants
// then have no resources; one that is there must load).
void check_resources(KorvelConfig& config, std::vector<std::string>& faults) {
    ConfigPtr cfg = config.get();
    if (!cfg->resources_db.null()) {
        for (const auto& kv : *cfg->resources_db.map) {
            if (!kv.value().is_string()) continue;
            std::string path(kv.value().get_string());
            if (!is_regular_file(path)) continue;
            std::string where = "resources_db[\"" + std::string(kv.key()) + "\"]: '" + path + "'";
            try {
                if (std::string why = unreadable(path); !why.empty()) throw std::runtime_error(why);
                if (!parse_json(read_file(path)).is_object())
                    throw std::runtime_error("must hold a JSON object");
            } catch (const std::exception& e) {
                faults.push_back(where + ": " + e.what());
                return;
            }
        }
    }
    try {
        KorvelResources resources(config);
    } catch (const std::exception& e) {
        faults.push_back(std::string("resources_db: ") + e.what());
    }
}

// A start spawns the first word of `pooled_cmd` (and a batch the first of `batch_cmd`) without a
// search of PATH: each must name an executable file.
void check_workers(const ConfigData& cfg, std::vector<std::string>& faults) {
    if (!cfg.kws_workers) return;
    for (const auto& w : *cfg.kws_workers) {
        const json::object* entry = w.value().if_object();
        if (!entry) continue;
        const json::value* enabled = entry->if_contains("enabled");
        if (!enabled || !enabled->is_bool() || !enabled->get_bool()) continue;
        for (const char* cmd_key : {"pooled_cmd", "batch_cmd"}) {
            std::string where = "kws_workers." + std::string(w.key()) + "." + cmd_key;
            const json::value* cmd = entry->if_contains(cmd_key);
            if (!cmd || !cmd->is_array() || cmd->get_array().empty() || !cmd->get_array()[0].is_string()) {
                faults.push_back(where + ": must be a list of texts naming a program");
                continue;
            }
            std::string program(cmd->get_array()[0].get_string());
            struct stat st {};
            if (::stat(program.c_str(), &st) != 0)
                faults.push_back(where + ": program '" + program + "' does not exist");
            else if (!S_ISREG(st.st_mode) || ::access(program.c_str(), X_OK) != 0)
                faults.push_back(where + ": program '" + program + "' is not an executable file");
        }
    }
}

}  // namespace

std::vector<std::string> check_configuration(const std::vector<std::string>& args, std::string& config_file) {
    std::vector<std::string> faults;
    std::unique_ptr<KorvelConfig> config;
    try {
        config = std::make_unique<KorvelConfig>(std::nullopt, args);
    } catch (const std::exception& e) {
        faults.push_back(e.what());
        return faults;
    }
    config_file = config->config_file();
    ConfigPtr cfg = config->get();
    if (!cfg->server_threads || *cfg->server_threads < 1)
        faults.push_back("server_threads: a positive number of request threads is needed");
    if (cfg->listen_port < 1 || cfg->listen_port > 65535)
        faults.push_back("listen_port: " + std::to_string(cfg->listen_port) + " is not a port");
    check_tls(*cfg, faults);
    check_keys(*cfg, faults);
    check_resources(*config, faults);
    check_workers(*cfg, faults);
    if (!cfg->metrics_listen.empty()) {
        std::string why = metrics::check_listen_address(cfg->metrics_listen);
        if (!why.empty()) faults.push_back("metrics_listen: " + why);
    }
    if (::access(cfg->path_temp.c_str(), W_OK | X_OK) != 0)
        faults.push_back("path_temp: '" + cfg->path_temp + "' is not a folder this user can write");
    return faults;
}

}  // namespace korvel
