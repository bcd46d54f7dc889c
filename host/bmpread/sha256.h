// SHA-256, for the digests of decoded pixels.
#ifndef BMPREAD_SHA256_H
#define BMPREAD_SHA256_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace bmpread {

class sha256 {
  public:
    sha256();
    void update(const uint8_t *data, size_t size);
    // The digest as 64 lower-case hexadecimal digits; the object is spent.
    std::string hex();

  private:
    void block(const uint8_t *p);

    std::array<uint32_t, 8> state_;
    std::array<uint8_t, 64> pending_{};
    size_t pending_size_ = 0;
    uint64_t length_ = 0;  // bytes hashed
};

}  // namespace bmpread

#endif
