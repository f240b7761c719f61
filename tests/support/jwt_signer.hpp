#pragma once
// Makes RS256 tokens for tests with a fresh RSA key, and forged ones ("none", HS256 keyed with
// the public key's text) that the server must refuse.

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <boost/json/object.hpp>
#include <memory>
#include <stdexcept>
#include <string>

#include "libcommon/base64.hpp"
#include "libcommon/json_text.hpp"

namespace korvel::testing {

class JwtSigner {
  public:
    JwtSigner() : key_(EVP_RSA_gen(2048)) {
        if (!key_) throw std::runtime_error("RSA key generation failed");
    }
    ~JwtSigner() { EVP_PKEY_free(key_); }
    JwtSigner(const JwtSigner&) = delete;
    JwtSigner& operator=(const JwtSigner&) = delete;

    std::string public_pem() const {
        BIO* b = BIO_new(BIO_s_mem());
        PEM_write_bio_PUBKEY(b, key_);
        char* data = nullptr;
        long n = BIO_get_mem_data(b, &data);
        std::string out(data, static_cast<size_t>(n));
        BIO_free(b);
        return out;
    }
    std::string private_pem() const {
        BIO* b = BIO_new(BIO_s_mem());
        PEM_write_bio_PrivateKey(b, key_, nullptr, nullptr, 0, nullptr, nullptr);
        char* data = nullptr;
        long n = BIO_get_mem_data(b, &data);
        std::string out(data, static_cast<size_t>(n));
        BIO_free(b);
        return out;
    }

    std::string sign(const boost::json::object& claims, const std::string& alg = "RS256") const {
        return sign_payload(to_json(claims), alg);
    }

    /// Signs `payload` as it stands, whatever bytes it holds; `extra` joins the header.
    std::string sign_payload(const std::string& payload, const std::string& alg = "RS256",
                             const boost::json::object& extra = {}) const {
        boost::json::object header{{"alg", alg}, {"typ", "JWT"}};
        for (const auto& kv : extra) header[kv.key()] = kv.value();
        std::string input = base64url_encode(to_json(header)) + "." + base64url_encode(payload);
        if (alg == "none") return input + ".";
        if (alg == "HS256") {
            std::string secret = public_pem();
            unsigned char mac[EVP_MAX_MD_SIZE];
            unsigned len = 0;
            HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
                 reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
            return input + "." + base64url_encode(std::string(reinterpret_cast<char*>(mac), len));
        }
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        size_t siglen = 0;
        EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_);
        EVP_DigestSign(ctx, nullptr, &siglen, reinterpret_cast<const unsigned char*>(input.data()),
                       input.size());
        std::string sig(siglen, '\0');
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &siglen,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size());
        EVP_MD_CTX_free(ctx);
        sig.resize(siglen);
        return input + "." + base64url_encode(sig);
    }

  private:
    EVP_PKEY* key_;
};

}  // namespace korvel::testing
