// Conversion to sRGB in the Windows build, through the system's colour
// management: the ICM functions of mscms.dll, loaded when first needed, so
// that bmpread.exe links only what every run uses. The source profile is
// the file's, or one made from its calibrated values; sRGB's is made here.
#include <windows.h>
// icm.h needs windows.h first.
#include <icm.h>

#include <mutex>

#include "colour_plan.h"
#include "icc_profile.h"

namespace bmpread {

namespace {

// decltype takes each pointer's type from icm.h without referring to the function itself, so
// nothing here makes the program link to mscms.dll.
struct icm_functions {
    decltype(&OpenColorProfileW) open = nullptr;
    decltype(&CloseColorProfile) close = nullptr;
    decltype(&CreateMultiProfileTransform) create = nullptr;
    decltype(&DeleteColorTransform) remove = nullptr;
    decltype(&TranslateBitmapBits) translate = nullptr;
};

// Null when the system has no colour management.
const icm_functions *icm() {
    // Filled once even when threads arrive together, and the outcome stands for the rest of the
    // run: a failed load is not tried again. The DLL is not freed, so the pointers stay valid.
    static icm_functions f;
    static bool loaded = false;
    static std::once_flag once;
    std::call_once(once, [] {
        HMODULE dll = LoadLibraryW(L"mscms.dll");
        if (dll == nullptr) {
            return;
        }
        // fn is a reference to one of the fields, so its type has to lose the reference before the
        // cast.
        const auto get = [dll](auto &fn, const char *name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(
                reinterpret_cast<void *>(GetProcAddress(dll, name)));
            return fn != nullptr;
        };
        // The chain stops at the first function not found; loaded is then false and the
        // half-filled table is not handed out.
        loaded = get(f.open, "OpenColorProfileW") && get(f.close, "CloseColorProfile") &&
                 get(f.create, "CreateMultiProfileTransform") &&
                 get(f.remove, "DeleteColorTransform") && get(f.translate, "TranslateBitmapBits");
    });
    return loaded ? &f : nullptr;
}

// Owns t_ and deletes it through the loaded table, hence no copies. f_ can be a reference because
// icm()'s table is static.
class icm_transform : public colour_transform {
  public:
    icm_transform(const icm_functions &f, HTRANSFORM t, bool alpha) : f_(f), t_(t), alpha_(alpha) {}
    ~icm_transform() override { f_.remove(t_); }
    icm_transform(const icm_transform &) = delete;
    icm_transform &operator=(const icm_transform &) = delete;

    // BM_RGBTRIPLETS are RGBTRIPLE structures, blue first in memory; these
    // pixels are red first, which is BM_BGRTRIPLETS.
    void convert(uint8_t *pixels, size_t count) override {
        // The pixels go as a bitmap of one row, count wide and 1 high, so row padding cannot fall
        // between pixels.
        if (!alpha_) {
            f_.translate(t_, pixels, BM_BGRTRIPLETS, DWORD(count), 1, 0, pixels, BM_BGRTRIPLETS, 0,
                         nullptr, 0);
            return;
        }
        // Alpha stays: the colours go through on their own.
        rgb_.resize(3 * count);
        // Leaves out the alpha: pixel 2 goes from bytes 8 to 10 into bytes 6 to 8, and byte 11
        // stays behind.
        for (size_t k = 0; k < count; ++k) {
            std::copy(pixels + 4 * k, pixels + 4 * k + 3, rgb_.begin() + std::ptrdiff_t(3 * k));
        }
        f_.translate(t_, rgb_.data(), BM_BGRTRIPLETS, DWORD(count), 1, 0, rgb_.data(),
                     BM_BGRTRIPLETS, 0, nullptr, 0);
        // Three of every four bytes are written back, so the alpha in pixels is not touched.
        for (size_t k = 0; k < count; ++k) {
            std::copy(rgb_.begin() + std::ptrdiff_t(3 * k),
                      rgb_.begin() + std::ptrdiff_t(3 * k + 3), pixels + 4 * k);
        }
    }

  private:
    const icm_functions &f_;
    HTRANSFORM t_;
    bool alpha_;
    // Kept between calls so that its storage is reused; two threads must therefore not call
    // convert on one object at once.
    std::vector<uint8_t> rgb_;
};

DWORD icm_intent(twhost::rendering_intent i) {
    switch (i) {
        case twhost::rendering_intent::relative:
            return INTENT_RELATIVE_COLORIMETRIC;
        case twhost::rendering_intent::saturation:
            return INTENT_SATURATION;
        case twhost::rendering_intent::absolute:
            return INTENT_ABSOLUTE_COLORIMETRIC;
        case twhost::rendering_intent::perceptual:
        case twhost::rendering_intent::none:
            break;
    }
    return INTENT_PERCEPTUAL;
}

// The PROFILE only points into bytes, so the caller keeps the vector alive and unchanged until the
// profile is closed. Null means failure.
HPROFILE open_profile(const icm_functions &f, std::vector<uint8_t> &bytes) {
    PROFILE p{PROFILE_MEMBUFFER, bytes.data(), DWORD(bytes.size())};
    return f.open(&p, PROFILE_READ, FILE_SHARE_READ, OPEN_EXISTING);
}

}  // namespace

std::unique_ptr<colour_transform> make_srgb_transform(const twhost::colour_info &colour, bool alpha,
                                                      std::string &why) {
    const icm_functions *f = icm();
    if (f == nullptr) {
        why = "the system has no colour management (mscms.dll)";
        return nullptr;
    }
    std::vector<uint8_t> source =
        colour.space == twhost::colour_space::embedded
            ? colour.profile
            : matrix_profile(colour.endpoints, colour.gamma, "calibrated");
    std::vector<uint8_t> srgb = srgb_profile();
    // Both are opened before either is checked, so one may be null while the other still has to be
    // closed.
    HPROFILE profiles[2] = {open_profile(*f, source), open_profile(*f, srgb)};
    HTRANSFORM t = nullptr;
    // The source is checked first, so why names it if both failed.
    if (profiles[0] == nullptr) {
        why = colour.space == twhost::colour_space::embedded
                  ? "the embedded profile cannot be used"
                  : "the calibrated values make no profile";
    } else if (profiles[1] != nullptr) {
        // One intent for each profile, both the image's. INDEX_DONT_CARE leaves the choice of
        // colour module to the system.
        DWORD intents[2] = {icm_intent(colour.intent), icm_intent(colour.intent)};
        t = f->create(profiles, 2, intents, 2, NORMAL_MODE, INDEX_DONT_CARE);
        if (t == nullptr) {
            why = "no transform to sRGB could be made from the image's colour space";
        }
    } else {
        why = "no sRGB profile could be made";
    }
    // Success and failure both come through here, so the profiles are closed either way; where t
    // is null, why is already set.
    for (HPROFILE p : profiles) {
        if (p != nullptr) {
            f->close(p);
        }
    }
    if (t == nullptr) {
        return nullptr;
    }
    return std::make_unique<icm_transform>(*f, t, alpha);
}

}  // namespace bmpread
