// The JWT check. The first byte chooses what the rest is: 0 a token as a caller sends it; 1 a
// header and claims (split at the first NUL) signed here with a key of this run, so that the
// checks after the signature see fuzzed claims too. Nothing but the documented kinds escapes,
// and a token whose signature was not made with the key is never accepted.

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "fuzz/fuzz_target.hpp"
#include "libcommon/base64.hpp"
#include "libcommon/errors.hpp"
#include "libcommon/json_text.hpp"
#include "libkorvel/jwt.hpp"

namespace {

struct Key {
    EVP_PKEY* key = EVP_RSA_gen(1024);  // small: signing runs on every input
    std::string public_pem;

    Key() {
        if (!key) std::abort();
        BIO* b = BIO_new(BIO_s_mem());
        PEM_write_bio_PUBKEY(b, key);
        char* p = nullptr;
        long n = BIO_get_mem_data(b, &p);
        public_pem.assign(p, static_cast<size_t>(n));
        BIO_free(b);
    }
    ~Key() { EVP_PKEY_free(key); }

    std::string sign(std::string_view input) const {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        size_t len = 0;
        std::string sig;
        if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                           input.size()) == 1) {
            sig.resize(len);
            if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                               reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
                std::abort();
            sig.resize(len);
        }
        EVP_MD_CTX_free(ctx);
        return sig;
    }
};

}  // namespace

KWS_FUZZ_TARGET(jwt) {
    using namespace korvel;
    static const Key key;
    static const std::vector<std::string> audiences{"kws", "portal"};
    if (size == 0) return 0;
    std::string_view rest = fuzz::as_text(data + 1, size - 1);
    std::string token;
    bool signed_here = false;
    if (data[0] == 1) {
        auto nul = rest.find('\0');
        std::string_view header = rest.substr(0, nul);
        std::string_view claims = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
        std::string input = base64url_encode(header) + "." + base64url_encode(claims);
        token = input + "." + base64url_encode(key.sign(input));
        signed_here = true;
    } else {
        token = rest;
    }
    try {
        boost::json::object claims = verify_jwt_rs256(token, key.public_pem, audiences, 1.7e9);
        KWS_FUZZ_CHECK(signed_here);
        (void)to_json(claims);
    } catch (const KorvelError&) {
    }
    return 0;
}
