/*
 * Builds ICC profiles in memory from three primaries and three gammas. matrix_profile derives a
 * matrix that adapts colours to D50, makes each tag's data with the helpers, then lays out header,
 * tag table and tag data in that order. The table is written together with the data, because each
 * entry needs its tag's offset; the header comes last, as it starts with the total size.
 * srgb_profile is the same path with fixed input. Numbers are stored high byte first.
 */
#include "icc_profile.h"

#include <cmath>

namespace bmpread {

namespace {

using matrix = std::array<std::array<double, 3>, 3>;

// The white of the profile connection space, used as the adaptation's target, the white point tag
// and the header's illuminant.
constexpr double kD50[3] = {0.9642, 1.0, 0.8249};
// Takes XYZ to cone-like responses, in which a change of white is a plain scaling of each channel.
constexpr matrix kBradford = {
    {{0.8951, 0.2664, -0.1614}, {-0.7502, 1.7135, 0.0367}, {0.0389, -0.0685, 1.0296}}};

matrix multiply(const matrix &a, const matrix &b) {
    matrix m{};
    for (size_t i = 0; i < 3; ++i) {
        for (size_t j = 0; j < 3; ++j) {
            for (size_t k = 0; k < 3; ++k) {
                m[i][j] += a[i][k] * b[k][j];
            }
        }
    }
    return m;
}

std::array<double, 3> apply(const matrix &m, const double *v) {
    return {m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2],
            m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
            m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2]};
}

matrix inverse(const matrix &m) {
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    matrix r{};
    for (size_t i = 0; i < 3; ++i) {
        for (size_t j = 0; j < 3; ++j) {
            // Taking the indices cyclically gives each cofactor its sign without a separate factor
            // of -1. Rows a, b come from j and columns c, d from i, which does the transposing.
            // The determinant must not be 0.
            const size_t a = (j + 1) % 3, b = (j + 2) % 3, c = (i + 1) % 3, d = (i + 2) % 3;
            r[i][j] = (m[a][c] * m[b][d] - m[a][d] * m[b][c]) / det;
        }
    }
    return r;
}

void put_be32(std::vector<uint8_t> &out, uint32_t v) {
    out.push_back(uint8_t(v >> 24));
    out.push_back(uint8_t(v >> 16));
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

// Signed fixed point with 16 fraction bits: 1.0 is stored as 0x00010000 and 0.9642 as 0x0000F6D6.
// The step through int32_t keeps negative values in two's complement, which adapted primaries can
// need.
void put_s15fixed16(std::vector<uint8_t> &out, double v) {
    put_be32(out, uint32_t(int32_t(std::lround(v * 65536.0))));
}

// Byte by byte: gcc 12's optimiser takes an insert into an empty vector for
// a write past its end (-Wstringop-overflow).
void put_sig(std::vector<uint8_t> &out, const char (&sig)[5]) {
    for (size_t k = 0; k < 4; ++k) {
        out.push_back(uint8_t(sig[k]));
    }
}

std::vector<uint8_t> xyz_tag(const double *xyz) {
    std::vector<uint8_t> t;
    put_sig(t, "XYZ ");
    put_be32(t, 0);
    for (size_t k = 0; k < 3; ++k) {
        put_s15fixed16(t, xyz[k]);
    }
    return t;
}

// A parametric curve: y = x^g (type 0), or sRGB's (type 3).
std::vector<uint8_t> curve_tag(double gamma) {
    std::vector<uint8_t> t;
    put_sig(t, "para");
    put_be32(t, 0);
    if (gamma > 0) {
        put_be32(t, 0);
        put_s15fixed16(t, gamma);
    } else {
        // The function type fills the upper 16 bits and the lower 16 are reserved, hence the
        // shift. The parameters follow in the order g, a, b, c, d: ((x + 0.055) / 1.055)^2.4 from
        // d = 0.04045 upward, and x / 12.92 below it.
        put_be32(t, uint32_t(3) << 16);
        for (const double p : {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045}) {
            put_s15fixed16(t, p);
        }
    }
    return t;
}

std::vector<uint8_t> description_tag(const std::string &text) {
    std::vector<uint8_t> t;
    put_sig(t, "desc");
    put_be32(t, 0);
    // The count includes the closing 0 byte, so "sRGB" counts as 5.
    put_be32(t, uint32_t(text.size() + 1));
    t.insert(t.end(), text.begin(), text.end());
    t.push_back(0);
    // These are the Unicode language code and count, the ScriptCode code and count, and its fixed
    // 67-byte field. They are present even when empty, so "sRGB" takes 95 bytes in all.
    t.resize(t.size() + 4 + 4 + 2 + 1 + 67, 0);  // no Unicode, no ScriptCode text
    return t;
}

std::vector<uint8_t> text_tag(const std::string &text) {
    std::vector<uint8_t> t;
    put_sig(t, "text");
    put_be32(t, 0);
    t.insert(t.end(), text.begin(), text.end());
    t.push_back(0);
    return t;
}

}  // namespace

std::vector<uint8_t> matrix_profile(const xyz_triple &primaries, const std::array<double, 3> &gamma,
                                    const std::string &description) {
    double white[3] = {0, 0, 0};
    for (const auto &p : primaries) {
        for (size_t k = 0; k < 3; ++k) {
            white[k] += p[k];
        }
    }
    // Both whites as cone responses; their ratio in each channel is the scaling that takes one to
    // the other.
    const std::array<double, 3> from = apply(kBradford, white), to = apply(kBradford, kD50);
    matrix scale{};
    for (size_t k = 0; k < 3; ++k) {
        scale[k][k] = to[k] / from[k];
    }
    // Read from right to left: into cone responses, scaled there, and back to XYZ. Matrix products
    // do not commute, so the order matters.
    const matrix adapt = multiply(inverse(kBradford), multiply(scale, kBradford));
    // The colorants scaled so that the white has Y = 1.
    struct tag {
        // Points at string literals, which outlive the list; the table copies exactly four
        // characters from it.
        const char *sig;
        std::vector<uint8_t> data;
    };
    std::vector<tag> tags = {{"desc", description_tag(description)},
                             {"cprt", text_tag("No copyright")},
                             {"wtpt", xyz_tag(kD50)}};
    const char *colorants[3] = {"rXYZ", "gXYZ", "bXYZ"};
    const char *curves[3] = {"rTRC", "gTRC", "bTRC"};
    for (size_t c = 0; c < 3; ++c) {
        double p[3];
        for (size_t k = 0; k < 3; ++k) {
            p[k] = primaries[c][k] / white[1];
        }
        const std::array<double, 3> adapted = apply(adapt, p);
        tags.push_back({colorants[c], xyz_tag(adapted.data())});
        tags.push_back({curves[c], curve_tag(gamma[c])});
    }
    std::vector<uint8_t> body;
    std::vector<uint8_t> table;
    put_be32(table, uint32_t(tags.size()));
    // Offsets count from the start of the profile, so the header, the tag count and 12 bytes per
    // tag come first: 128 + 4 + 12 * 9 = 240 for these nine tags. It is a multiple of 4, so
    // aligning within body aligns within the profile too.
    const uint32_t data_at = 128 + 4 + 12 * uint32_t(tags.size());
    for (const tag &t : tags) {
        // Padding goes in before the offset is taken and is not part of a tag's size. A
        // description of 95 bytes at 240 puts the next tag at 336.
        while (body.size() % 4 != 0) {
            body.push_back(0);
        }
        table.insert(table.end(), t.sig, t.sig + 4);
        put_be32(table, data_at + uint32_t(body.size()));
        put_be32(table, uint32_t(t.data.size()));
        body.insert(body.end(), t.data.begin(), t.data.end());
    }
    std::vector<uint8_t> out;
    put_be32(out, uint32_t(128 + table.size() + body.size()));
    put_be32(out, 0);           // no preferred colour management module
    put_be32(out, 0x02100000);  // version 2.1
    out.insert(out.end(), {'m', 'n', 't', 'r', 'R', 'G', 'B', ' ', 'X', 'Y', 'Z', ' '});
    // The resizes zero-fill up to fixed header positions: the signature belongs at byte 36, the
    // illuminant at 68 and the tag table at 128. Anything added before them must keep to these
    // offsets.
    out.resize(36, 0);  // no date
    out.insert(out.end(), {'a', 'c', 's', 'p'});
    out.resize(68, 0);  // platform, flags, device, attributes, perceptual intent
    for (const double v : kD50) {
        put_s15fixed16(out, v);
    }
    out.resize(128, 0);
    out.insert(out.end(), table.begin(), table.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The Y values 0.2126, 0.7152 and 0.0722 add up to 1, and the white to 0.9505, 1.0, 1.089. A gamma
// of 0 selects sRGB's own curve in curve_tag.
std::vector<uint8_t> srgb_profile() {
    const xyz_triple srgb = {
        {{0.4124, 0.2126, 0.0193}, {0.3576, 0.7152, 0.1192}, {0.1805, 0.0722, 0.9505}}};
    return matrix_profile(srgb, {0, 0, 0}, "sRGB");
}

}  // namespace bmpread
