// Conversion to sRGB through Little CMS.
#include <lcms2.h>

#include "colour_plan.h"

namespace bmpread {

namespace {

// A Little CMS profile handle is a plain pointer to void, so this deleter lets unique_ptr own one.
// make_srgb_transform relies on that: each early return closes what was opened, and on success
// both profiles close too, since the finished transform no longer needs them.
struct profile_close {
    void operator()(void *p) const { cmsCloseProfile(p); }
};
using profile_ptr = std::unique_ptr<void, profile_close>;

// Owns t_; copies are deleted because two owners would delete the same transform twice.
class lcms_transform : public colour_transform {
  public:
    explicit lcms_transform(cmsHTRANSFORM t) : t_(t) {}
    ~lcms_transform() override { cmsDeleteTransform(t_); }
    lcms_transform(const lcms_transform &) = delete;
    lcms_transform &operator=(const lcms_transform &) = delete;
    // count is in pixels, not bytes, and has to fit 32 bits: 10 pixels are 30 bytes of RGB or 40
    // of RGBA.
    void convert(uint8_t *pixels, size_t count) override {
        // In place: the input and output formats are the same.
        cmsDoTransform(t_, pixels, pixels, cmsUInt32Number(count));
    }

  private:
    cmsHTRANSFORM t_;
};

cmsUInt32Number lcms_intent(twhost::rendering_intent i) {
    switch (i) {
        case twhost::rendering_intent::relative:
            return INTENT_RELATIVE_COLORIMETRIC;
        case twhost::rendering_intent::saturation:
            return INTENT_SATURATION;
        case twhost::rendering_intent::absolute:
            return INTENT_ABSOLUTE_COLORIMETRIC;
        // none shares the perceptual result: both leave the switch for the last return.
        case twhost::rendering_intent::perceptual:
        case twhost::rendering_intent::none:
            break;
    }
    return INTENT_PERCEPTUAL;
}

// XYZ to chromaticity: 0.9505, 1.0, 1.089 sums to 3.0395 and gives x 0.3127, y 0.3290, with Y kept
// at 1. The sum is the divisor, so it must not be zero.
cmsCIExyY xyY_of(const double *xyz) {
    const double sum = xyz[0] + xyz[1] + xyz[2];
    return cmsCIExyY{xyz[0] / sum, xyz[1] / sum, xyz[1]};
}

// A matrix and curves profile from calibrated endpoints and gammas; the white
// point is where the primaries add up.
profile_ptr calibrated_profile(const twhost::colour_info &c) {
    const double white[3] = {c.endpoints[0][0] + c.endpoints[1][0] + c.endpoints[2][0],
                             c.endpoints[0][1] + c.endpoints[1][1] + c.endpoints[2][1],
                             c.endpoints[0][2] + c.endpoints[1][2] + c.endpoints[2][2]};
    const cmsCIExyY white_point = xyY_of(white);
    const cmsCIExyYTRIPLE primaries = {xyY_of(c.endpoints[0].data()), xyY_of(c.endpoints[1].data()),
                                       xyY_of(c.endpoints[2].data())};
    cmsToneCurve *curves[3] = {};
    for (size_t k = 0; k < 3; ++k) {
        // The gamma is the exponent from stored value to light: with 2.2, 0.5 becomes about 0.218.
        curves[k] = cmsBuildGamma(nullptr, c.gamma[k]);
    }
    profile_ptr p;
    // One missing curve leaves p empty, which the caller reports as a failure.
    if (curves[0] != nullptr && curves[1] != nullptr && curves[2] != nullptr) {
        p.reset(cmsCreateRGBProfile(&white_point, &primaries, curves));
    }
    // Freed on both paths: the profile holds its own copies of the curves.
    for (cmsToneCurve *curve : curves) {
        if (curve != nullptr) {
            cmsFreeToneCurve(curve);
        }
    }
    return p;
}

}  // namespace

std::unique_ptr<colour_transform> make_srgb_transform(const twhost::colour_info &colour, bool alpha,
                                                      std::string &why) {
    profile_ptr source;
    if (colour.space == twhost::colour_space::embedded) {
        source.reset(
            cmsOpenProfileFromMem(colour.profile.data(), cmsUInt32Number(colour.profile.size())));
        if (!source) {
            why = "the embedded profile cannot be used";
            return nullptr;
        }
        // A grey or CMYK profile can open without error, but its channels would not match the RGB
        // pixel format used below.
        if (cmsGetColorSpace(source.get()) != cmsSigRgbData) {
            why = "the embedded profile is not one of RGB colours";
            return nullptr;
        }
    } else {
        source = calibrated_profile(colour);
        if (!source) {
            why = "the calibrated values make no profile";
            return nullptr;
        }
    }
    const profile_ptr srgb(cmsCreate_sRGBProfile());
    if (!srgb) {
        why = "no sRGB profile could be made";
        return nullptr;
    }
    const cmsUInt32Number format = alpha ? TYPE_RGBA_8 : TYPE_RGB_8;
    // With alpha, the flag has the fourth byte copied across, as it is not a colour to convert.
    cmsHTRANSFORM t =
        cmsCreateTransform(source.get(), format, srgb.get(), format, lcms_intent(colour.intent),
                           alpha ? cmsFLAGS_COPY_ALPHA : 0);
    if (t == nullptr) {
        why = "no transform to sRGB could be made from the image's colour space";
        return nullptr;
    }
    return std::make_unique<lcms_transform>(t);
}

}  // namespace bmpread
