/*
 * Computes SHA-256 through OpenSSL's EVP interface: the constructor starts the digest, update
 * feeds it and hex ends it, after which the context takes no more data.
 */
#include <openssl/evp.h>

#include <stdexcept>

#include "sha256.h"

namespace bmpread {

struct sha256::state {
    EVP_MD_CTX *ctx = nullptr;
    // Freeing null does nothing, so this also serves when the context could not be made.
    ~state() { EVP_MD_CTX_free(ctx); }
};

sha256::sha256() : state_(std::make_unique<state>()) {
    state_->ctx = EVP_MD_CTX_new();
    if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("cannot start a SHA-256 digest");
    }
}

sha256::~sha256() = default;
sha256::sha256(sha256 &&) noexcept = default;
sha256 &sha256::operator=(sha256 &&) noexcept = default;

void sha256::update(const uint8_t *data, size_t size) {
    // An empty piece never reaches OpenSSL, so data may then be null.
    if (size != 0 && EVP_DigestUpdate(state_->ctx, data, size) != 1) {
        throw std::runtime_error("SHA-256 digest failed");
    }
}

std::string sha256::hex() {
    uint8_t digest[32];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(state_->ctx, digest, &length) != 1 || length != sizeof digest) {
        throw std::runtime_error("SHA-256 digest failed");
    }
    return hex_digest(digest);
}

}  // namespace bmpread
