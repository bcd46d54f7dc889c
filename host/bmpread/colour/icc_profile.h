// Matrix and curves RGB profiles (ICC version 2, display class) made in
// code: for the Windows build's colour management, which takes profiles
// only, the sRGB profile and one made from calibrated endpoints and gammas.
#ifndef BMPREAD_ICC_PROFILE_H
#define BMPREAD_ICC_PROFILE_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace bmpread {

using xyz_triple = std::array<std::array<double, 3>, 3>;  // X, Y, Z of red, green, blue

// The primaries as XYZ (their sum is the white point), adapted to the
// profile connection space's D50 white with the Bradford transform; each
// channel's curve is the gamma given, or sRGB's curve where it is 0.
std::vector<uint8_t> matrix_profile(const xyz_triple &primaries, const std::array<double, 3> &gamma,
                                    const std::string &description);

// sRGB: its primaries, D65 white and curve.
std::vector<uint8_t> srgb_profile();

}  // namespace bmpread

#endif
