// SHA-256, for the digests of decoded pixels, computed by the system's
// cryptographic library.
#ifndef BMPREAD_SHA256_H
#define BMPREAD_SHA256_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace bmpread {

class sha256 {
  public:
    // Throws std::runtime_error when the system cannot start a digest.
    sha256();
    ~sha256();
    sha256(sha256 &&) noexcept;
    sha256 &operator=(sha256 &&) noexcept;
    void update(const uint8_t *data, size_t size);
    // The digest as 64 lower-case hexadecimal digits; the object is spent.
    std::string hex();

  private:
    struct state;
    std::unique_ptr<state> state_;
};

// 32 bytes as 64 lower-case hexadecimal digits.
inline std::string hex_digest(const uint8_t (&digest)[32]) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : digest) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text;
}

}  // namespace bmpread

#endif
