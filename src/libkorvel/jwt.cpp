/*
 * Verifies a compact RS256 token in a fixed order. It splits the token on exactly two dots and
 * decodes and checks the header, then decodes the signature and payload. It checks the signature
 * over the first two segments with the PEM key, and finally checks the time claims and the
 * audience against the caller's clock and list. Each step throws its own error kind, so a
 * malformed token or a wrong algorithm fails before any key is loaded, and no claim is checked
 * before the signature holds. The helpers own the OpenSSL objects and turn base64url and JSON
 * failures into DecodeError.
 */
#include "libkorvel/jwt.hpp"

#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <optional>

#include "libcommon/base64.hpp"
#include "libcommon/errors.hpp"
#include "libcommon/json_text.hpp"

namespace korvel {
namespace json = boost::json;

namespace {

// These deleters let unique_ptr free the OpenSSL key and digest context on every exit, the throws
// below included.
struct PkeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::unique_ptr<EVP_PKEY, PkeyDeleter> load_public_key(const std::string& pem) {
    // Takes both "PUBLIC KEY" (SubjectPublicKeyInfo) and "RSA PUBLIC KEY" (PKCS#1) files.
    EVP_PKEY* key = nullptr;
    // Key type "RSA" with the public-key selection limits the decoder to RSA public keys; with a
    // null context or undecodable data `key` stays null and the check below throws ValueError.
    OSSL_DECODER_CTX* dctx =
        OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", nullptr, "RSA", EVP_PKEY_PUBLIC_KEY, nullptr, nullptr);
    if (dctx) {
        const auto* data = reinterpret_cast<const unsigned char*>(pem.data());
        size_t len = pem.size();
        OSSL_DECODER_from_data(dctx, &data, &len);
        OSSL_DECODER_CTX_free(dctx);
    }
    if (!key) throw ValueError("Could not deserialize the JWT public key");
    return std::unique_ptr<EVP_PKEY, PkeyDeleter>(key);
}

// Base64url-decodes one segment and parses it. A bad encoding and JSON that is not an object both
// become DecodeError naming the segment, e.g. a payload of "[1]" gives "Invalid payload string:
// must be a json object".
json::object decode_part(std::string_view part, const char* what) {
    auto raw = base64url_decode(part);
    if (!raw) throw DecodeError(std::string("Invalid ") + what + " padding");
    json::value v;
    try {
        v = parse_json(*raw);
    } catch (const KorvelError&) {
        throw DecodeError(std::string("Invalid ") + what + " string: must be a json object");
    }
    if (!v.is_object()) throw DecodeError(std::string("Invalid ") + what + " string: must be a json object");
    return std::move(v.get_object());
}

// The time claims are seconds since the epoch that a 64-bit signed time can hold: anything beyond
// (2^64, 1e300) is no time, and compared as a double it would make a token that never expires.
constexpr double kTimeMin = -9223372036854775808.0;  // -2^63
constexpr double kTimeEnd = 9223372036854775808.0;   // 2^63, itself beyond

// The time claim `name` as seconds, or none when absent; DecodeError when it is not a time.
std::optional<double> time_claim(const json::object& claims, const char* name, const char* what) {
    const json::value* v = claims.if_contains(name);
    if (!v) return std::nullopt;
    if (!v->is_number()) throw DecodeError(std::string(what) + " must be a number.");
    double t = v->to_number<double>();
    // The negated form also rejects NaN, since every comparison with NaN is false; e.g. 1e300
    // fails t < kTimeEnd.
    if (!(t >= kTimeMin && t < kTimeEnd)) throw DecodeError(std::string(what) + " is out of range.");
    return t;
}

}  // namespace

json::object verify_jwt_rs256(std::string_view token, const std::string& public_key_pem,
                              const std::vector<std::string>& audiences, double now) {
    // Exactly two dots are required: "a.b" leaves d2 at npos and "a.b.c.d" finds a third dot, and
    // both throw.
    auto d1 = token.find('.');
    auto d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
    if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos)
        throw DecodeError("Not enough segments");
    std::string_view header_b64 = token.substr(0, d1);
    std::string_view payload_b64 = token.substr(d1 + 1, d2 - d1 - 1);
    std::string_view sig_b64 = token.substr(d2 + 1);

    // The algorithm is checked before the signature is even decoded, so a header naming "none" or
    // "HS256" is refused without touching the key.
    json::object header = decode_part(header_b64, "header");
    const json::value* alg = header.if_contains("alg");
    if (!alg || !alg->is_string() || alg->get_string() != "RS256")
        throw DecodeError("The specified alg value is not allowed");
    // Extensions named critical must be understood by the recipient (RFC 7515 4.1.11): we know none.
    if (header.contains("crit")) throw DecodeError("Unsupported critical header extension (crit)");
    auto sig = base64url_decode(sig_b64);
    if (!sig) throw DecodeError("Invalid crypto padding");
    json::object claims = decode_part(payload_b64, "payload");

    // The key is parsed on every call. The signed bytes are the token up to the second dot, as
    // sent, not re-encoded JSON.
    auto key = load_public_key(public_key_pem);
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    std::string_view signing_input = token.substr(0, d2);
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1)
        throw ValueError("Cannot initialise the signature check");
    int ok =
        EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                         reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size());
    // EVP_DigestVerify returns 1 only for a valid signature; 0 (mismatch) and negative values
    // (errors) both fail here.
    if (ok != 1) throw DecodeError("Signature verification failed");

    // Time claims are checked only after the signature: exp equal to now already counts as
    // expired, nbf equal to now is accepted, and iat is only range-checked.
    if (auto exp = time_claim(claims, "exp", "Expiration Time claim (exp)"); exp && *exp <= now)
        throw ExpiredSignatureError("Signature has expired");
    (void)time_claim(claims, "iat", "Issued At claim (iat)");
    if (auto nbf = time_claim(claims, "nbf", "Not Before claim (nbf)"); nbf && *nbf > now)
        throw DecodeError("The token is not yet valid (nbf)");

    const json::value* aud = claims.if_contains("aud");
    if (!aud) throw InvalidAudienceError("Token is missing the \"aud\" claim");
    auto accepted = [&](const json::value& v) {
        if (!v.is_string()) throw InvalidAudienceError("Invalid claim format in token");
        for (const auto& a : audiences)
            if (v.get_string() == a) return true;
        return false;
    };
    bool match = false;
    if (aud->is_array()) {
        // Every element is passed to accepted even after a match, so a non-string element anywhere
        // in the array throws rather than being skipped; an empty array leaves match false.
        for (const auto& v : aud->get_array()) match = accepted(v) || match;
    } else {
        match = accepted(*aud);
    }
    if (!match) throw InvalidAudienceError("Audience doesn't match");
    return claims;
}

}  // namespace korvel
