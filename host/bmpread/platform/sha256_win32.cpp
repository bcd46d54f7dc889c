// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <stdexcept>
#include <vector>

#include "sha256.h"

namespace bmpread {

// Kept on the heap behind state_, so moving a sha256 leaves the hash object's memory where the
// system expects it.
struct sha256::state {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    std::vector<UCHAR> object;  // the hash object's memory, which the caller provides
    // The hash goes before its provider, and before `object`, which is freed only after this body.
    // Handles still null, from a constructor that threw midway, are skipped.
    ~state() {
        if (hash != nullptr) {
            BCryptDestroyHash(hash);
        }
        if (algorithm != nullptr) {
            BCryptCloseAlgorithmProvider(algorithm, 0);
        }
    }
};

namespace {

// NTSTATUS is signed: errors and warnings are negative, success and information are not.
bool succeeded(NTSTATUS status) {
    return status >= 0;
}

}  // namespace

sha256::sha256() : state_(std::make_unique<state>()) {
    state &s = *state_;
    DWORD object_size = 0;
    ULONG got = 0;
    // The provider is opened first because the size of the hash object's memory is a property
    // asked of it.
    if (!succeeded(
            BCryptOpenAlgorithmProvider(&s.algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ||
        !succeeded(BCryptGetProperty(s.algorithm, BCRYPT_OBJECT_LENGTH,
                                     reinterpret_cast<PUCHAR>(&object_size), sizeof object_size,
                                     &got, 0))) {
        throw std::runtime_error("cannot start a SHA-256 digest");
    }
    s.object.resize(object_size);
    if (!succeeded(
            BCryptCreateHash(s.algorithm, &s.hash, s.object.data(), object_size, nullptr, 0, 0))) {
        throw std::runtime_error("cannot start a SHA-256 digest");
    }
}

sha256::~sha256() = default;
sha256::sha256(sha256 &&) noexcept = default;
sha256 &sha256::operator=(sha256 &&) noexcept = default;

void sha256::update(const uint8_t *data, size_t size) {
    // The system takes at most a ULONG of bytes a call.
    while (size != 0) {
        // Pieces of 1 GiB at most: 2.5 GiB take three calls, of 1, 1 and 0.5 GiB. A size of 0
        // makes none.
        const ULONG piece = size > 0x40000000u ? 0x40000000u : ULONG(size);
        if (!succeeded(BCryptHashData(state_->hash, const_cast<PUCHAR>(data), piece, 0))) {
            throw std::runtime_error("SHA-256 digest failed");
        }
        data += piece;
        size -= piece;
    }
}

std::string sha256::hex() {
    uint8_t digest[32];
    if (!succeeded(BCryptFinishHash(state_->hash, digest, sizeof digest, 0))) {
        throw std::runtime_error("SHA-256 digest failed");
    }
    return hex_digest(digest);
}

}  // namespace bmpread
