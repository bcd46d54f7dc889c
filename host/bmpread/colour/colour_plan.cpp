/*
 * Decides how an image's colour description reaches the PNG. plan_colour returns early with an
 * empty plan when colours are dropped or the description is faulty; otherwise it fills in the
 * chunks to write, and for sRGB output also a transform. The caller applies that transform itself,
 * through convert_palette for palette images and row by row for the others. On the paths shown, a
 * plan holds either a profile, an sRGB intent, or calibrated values, not a mixture.
 */
#include "colour_plan.h"

#include <cmath>

namespace bmpread {

namespace {

// PNG's sRGB intents: 0 perceptual, 1 relative colorimetric, 2 saturation,
// 3 absolute colorimetric; a file that names none gets perceptual.
int png_intent(twhost::rendering_intent i) {
    switch (i) {
        case twhost::rendering_intent::relative:
            return 1;
        case twhost::rendering_intent::saturation:
            return 2;
        case twhost::rendering_intent::absolute:
            return 3;
        case twhost::rendering_intent::perceptual:
        case twhost::rendering_intent::none:
            break;
    }
    return 0;
}

// PNG stores these values as integers: 0.3127 becomes 31270. Negative input is raised to 0 first,
// since the result is unsigned.
uint32_t times_100000(double v) {
    return uint32_t(std::lround(std::max(0.0, v) * 100000.0));
}

// cHRM and gAMA from calibrated endpoints: the white point is where the
// three primaries add up, and PNG's one gamma is the mean of the channels'.
void calibrated_chunks(const twhost::colour_info &c, png_colour &png) {
    double white[3] = {0, 0, 0};
    for (const auto &e : c.endpoints) {
        for (size_t k = 0; k < 3; ++k) {
            white[k] += e[k];
        }
    }
    const double *points[4] = {white, c.endpoints[0].data(), c.endpoints[1].data(),
                               c.endpoints[2].data()};
    // Reduces XYZ to x = X / sum and y = Y / sum, white first, as cHRM orders its points.
    // Endpoints that add up to 0.9505, 1.0, 1.089 have the sum 3.0395 and give a white of 31272,
    // 32900.
    for (size_t p = 0; p < 4; ++p) {
        const double sum = points[p][0] + points[p][1] + points[p][2];
        png.chrm[2 * p] = times_100000(points[p][0] / sum);
        png.chrm[2 * p + 1] = times_100000(points[p][1] / sum);
    }
    png.chromaticities = true;
    // gAMA holds the inverse of the gamma: three channels of 2.2 give 3 / 6.6, stored as 45455.
    png.gama = times_100000(3.0 / (c.gamma[0] + c.gamma[1] + c.gamma[2]));
}

}  // namespace

void convert_palette(colour_transform &t, std::vector<twhost::rgb> &palette) {
    std::vector<uint8_t> bytes;
    for (const twhost::rgb &c : palette) {
        bytes.insert(bytes.end(), {c.r, c.g, c.b});
    }
    // The entries are packed as 3 bytes each, so the transform must be one made without alpha. The
    // palette keeps its size and order, and the rows' indices stay valid.
    t.convert(bytes.data(), palette.size());
    for (size_t k = 0; k < palette.size(); ++k) {
        palette[k] = twhost::rgb{bytes[3 * k], bytes[3 * k + 1], bytes[3 * k + 2]};
    }
}

colour_plan plan_colour(const twhost::image_info &info, colour_mode mode) {
    colour_plan plan;
    const twhost::colour_info &c = info.colour;
    if (mode == colour_mode::drop) {
        return plan;
    }
    const std::string as_stored = "; the colours are as stored";
    // This comes before the modes are told apart, so a faulty description is neither converted
    // from nor passed on.
    if (!c.problem.empty()) {
        plan.warnings.push_back(c.problem + as_stored);
        return plan;
    }
    const bool is_srgb =
        c.space == twhost::colour_space::srgb || c.space == twhost::colour_space::windows;
    if (mode == colour_mode::srgb) {
        if (c.space == twhost::colour_space::embedded ||
            c.space == twhost::colour_space::calibrated) {
            std::string why;
            // Palette images convert their palette, of 3-byte entries.
            plan.transform = make_srgb_transform(c, info.bit_count == 32, why);
            // The plan is returned without an sRGB intent here: marking unconverted pixels as sRGB
            // would make viewers show wrong colours.
            if (!plan.transform) {
                plan.warnings.push_back(why + as_stored);
                return plan;
            }
        } else if (c.space == twhost::colour_space::linked) {
            plan.warnings.push_back("the linked profile '" + c.linked_name + "' is not opened" +
                                    as_stored);
            return plan;
        }
        // A file that says nothing is sRGB by custom.
        plan.png.srgb_intent = png_intent(c.intent);
        plan.carried = "sRGB";
        return plan;
    }
    // A space that no branch below names, such as a linked profile, leaves the plan empty and adds
    // no warning.
    if (c.space == twhost::colour_space::embedded) {
        plan.png.icc = c.profile;
        plan.carried = "the embedded profile";
    } else if (is_srgb) {
        plan.png.srgb_intent = png_intent(c.intent);
        plan.carried = "sRGB";
    } else if (c.space == twhost::colour_space::calibrated) {
        calibrated_chunks(c, plan.png);
        plan.carried = "the calibrated primaries and gamma";
    }
    return plan;
}

}  // namespace bmpread
