/*
 * Checks an Ed25519 signature over release data with OpenSSL. The signature is first brought to
 * its raw 64 bytes, then tried against the keys in list order until one verifies, so several keys
 * can be accepted side by side. The fingerprint is the SHA-256 of the first listed key, in hex.
 */
#include "global/release.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "text/text.hpp"

#ifndef KIV_RELEASE_KEY
#define KIV_RELEASE_KEY ""
#endif

namespace kiv::global {

std::vector<std::string> ReleaseKeys = {KIV_RELEASE_KEY};

std::string_view trimSpace(std::string_view s) {
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && isSpace(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back()))
        s.remove_suffix(1);
    return s;
}

namespace {
bool ed25519Verify(std::string_view key, std::string_view data, std::string_view sig) {
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size());
    if (!pkey) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 does its own hashing, so no digest is named and the message goes in whole. Failure
    // can also be a negative number, hence the compare with 1.
    bool ok =
        ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
        EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                         reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    return ok;
}
} // namespace

// Exactly 64 bytes are taken as a raw signature and left untrimmed, since raw bytes may happen to
// look like spaces. The base64 form is longer: 64 bytes make 88 characters.
Result<void> VerifyReleaseSignature(std::string_view data, std::string_view signature) {
    std::string sig;
    if (signature.size() == 64) {
        sig = signature;
    } else {
        auto decoded = text::Base64Decode(trimSpace(signature));
        if (!decoded || decoded->size() != 64)
            return Fail("signature is not a base64 ed25519 signature");
        sig = *decoded;
    }
    for (const auto& k : ReleaseKeys) {
        auto key = text::Base64Decode(k);
        // An entry that is not a 32-byte key is passed over, so later ones still get their turn.
        if (!key || key->size() != 32) continue;
        if (ed25519Verify(*key, data, sig)) return Ok();
    }
    return Fail("signature does not verify against the release key(s) compiled into this binary");
}

std::string ReleaseKeyFingerprint() {
    if (ReleaseKeys.empty()) return "";
    auto key = text::Base64Decode(ReleaseKeys.front());
    if (!key) return "";
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(key->data()), key->size(), digest);
    return text::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

} // namespace kiv::global
