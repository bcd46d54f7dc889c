/*
 * Writes an image as PNG by feeding its rows to the Windows Imaging Component's encoder, whose
 * output comes back through an IStream laid over the caller's FILE. The constructor settles
 * everything up front: it starts COM, makes factory, encoder and frame in that order, offers a
 * pixel format and keeps what the encoder answers. write_row converts a row to that form and hands
 * it to write_written, which a caller whose rows already have the form can use directly. Colour
 * chunks the encoder does not take wait in the stream and are spliced into the passing bytes.
 * finish comes last, after exactly as many rows as the height.
 */
#include "png_output_wic.h"

#include <objbase.h>
#include <wincodec.h>
#include <windows.h>

#include <cstdio>
#include <vector>

#include "twdl_row_convert.h"

namespace bmpread {

namespace {

// A COM reference, released when it goes.
template <class T>
class com_ptr {
  public:
    com_ptr() = default;
    ~com_ptr() { reset(); }
    com_ptr(const com_ptr &) = delete;
    com_ptr &operator=(const com_ptr &) = delete;
    T *get() const { return p_; }
    T *operator->() const { return p_; }
    // For calls that hand back an interface through a pointer: the old reference is released
    // first, since the callee would overwrite it and leak it.
    T **out() {
        reset();
        return &p_;
    }
    void reset() {
        if (p_ != nullptr) {
            p_->Release();
            p_ = nullptr;
        }
    }

  private:
    T *p_ = nullptr;
};

// E_NOTIMPL gives 0x80004001: ten characters and the terminator, within the 16.
std::string hresult_text(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(hr));
    return text;
}

// Turns a failed COM call into twhost::error. FAILED looks at the sign, so success codes other
// than S_OK, such as S_FALSE, pass.
void check(HRESULT hr, const char *what) {
    if (FAILED(hr)) {
        throw twhost::error(std::string("cannot write the PNG: ") + what + " failed (" +
                            hresult_text(hr) + ")");
    }
}

// The encoder writes through an IStream: this one writes to the caller's
// FILE. It keeps its own position, so that a pipe, which cannot seek, still
// answers where it is.
class file_stream : public IStream {
  public:
    explicit file_stream(std::FILE *out) : out_(out) {}
    virtual ~file_stream() = default;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_ISequentialStream) ||
            IsEqualIID(iid, IID_IStream)) {
            *object = static_cast<IStream *>(this);
            // COM's rule: a pointer handed out carries a reference, which the receiver releases.
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // The stream lives on the writer's stack of objects and outlives the
    // encoder; the count only has to be kept.
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(InterlockedIncrement(&refs_)); }
    ULONG STDMETHODCALLTYPE Release() override { return ULONG(InterlockedDecrement(&refs_)); }

    HRESULT STDMETHODCALLTYPE Read(void *, ULONG, ULONG *read) override {
        if (read != nullptr) {
            *read = 0;
        }
        return STG_E_ACCESSDENIED;
    }
    // Bytes to put into the stream once the encoder's first `at` bytes have
    // been written; positions the encoder names stay its own.
    void insert_after(uint64_t at, std::vector<uint8_t> bytes) {
        // Has to be set before the encoder has written past `at`: Write splices only while
        // position_ has not gone beyond it.
        insert_at_ = at;
        insertion_ = std::move(bytes);
    }

    HRESULT STDMETHODCALLTYPE Write(const void *data, ULONG size, ULONG *written) override {
        const auto *bytes = static_cast<const uint8_t *>(data);
        size_t n = 0;
        bool ok = true;
        // Splices when this write reaches the insertion point. With insert_at_ 33, a write of 100
        // bytes at position 0 puts out 33 bytes, the insertion, then the other 67; a write of 25
        // at position 8 ends exactly at 33 and is followed by the insertion at once.
        if (!inserted_ && !insertion_.empty() && position_ <= insert_at_ &&
            position_ + size >= insert_at_) {
            const size_t before = size_t(insert_at_ - position_);
            n = std::fwrite(bytes, 1, before, out_);
            ok = n == before &&
                 std::fwrite(insertion_.data(), 1, insertion_.size(), out_) == insertion_.size();
            inserted_ = ok;
        }
        // What is left of the caller's data: all of it when nothing was spliced, as n is then
        // still 0.
        if (ok) {
            n += std::fwrite(bytes + n, 1, size - n, out_);
        }
        // n counts the encoder's bytes alone. Were the insertion added, the encoder would see more
        // written than it passed, and its later positions would be off.
        position_ += n;
        if (written != nullptr) {
            *written = ULONG(n);
        }
        return n == size ? S_OK : STG_E_MEDIUMFULL;
    }
    HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin,
                                   ULARGE_INTEGER *position) override {
        // Asking for the position is answered from the count, without touching the file.
        if (origin == STREAM_SEEK_CUR && move.QuadPart == 0) {
            if (position != nullptr) {
                position->QuadPart = position_;
            }
            return S_OK;
        }
        // The file holds the inserted bytes, which the encoder does not count.
        const int64_t shift = inserted_ ? int64_t(insertion_.size()) : 0;
        int whence = SEEK_SET;
        int64_t target = move.QuadPart;
        if (origin == STREAM_SEEK_CUR) {
            // A relative move becomes an absolute one in the encoder's count, so that the shift
            // below is applied in one place.
            target += int64_t(position_);
        } else if (origin == STREAM_SEEK_END) {
            whence = SEEK_END;
        } else if (origin != STREAM_SEEK_SET) {
            return STG_E_INVALIDFUNCTION;
        }
        // While the insertion is still pending, a target past its place is refused: the file
        // offset there would change once the bytes go in.
        if (whence == SEEK_SET &&
            (target < 0 || (!inserted_ && uint64_t(target) > insert_at_ && !insertion_.empty()))) {
            return STG_E_INVALIDFUNCTION;
        }
        // From the encoder's count to the file's. With 100 bytes inserted at 33, target 16 stays
        // 16 and target 40 becomes 140.
        if (whence == SEEK_SET && uint64_t(target) >= insert_at_) {
            target += shift;
        }
        if (_fseeki64(out_, target, whence) != 0) {
            return STG_E_INVALIDFUNCTION;
        }
        const __int64 at = _ftelli64(out_);
        if (at < 0) {
            return STG_E_INVALIDFUNCTION;
        }
        // The same step backwards: file offset 140 is at least 33 + 100, so the encoder is told
        // 40; offset 16 is told as it is.
        position_ = uint64_t(at >= int64_t(insert_at_) + shift ? at - shift : at);
        if (position != nullptr) {
            position->QuadPart = position_;
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CopyTo(IStream *, ULARGE_INTEGER, ULARGE_INTEGER *,
                                     ULARGE_INTEGER *) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Commit(DWORD) override {
        // Empties stdio's buffer, so that a write error that shows only then is still reported.
        return std::fflush(out_) == 0 ? S_OK : STG_E_MEDIUMFULL;
    }
    HRESULT STDMETHODCALLTYPE Revert() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT STDMETHODCALLTYPE Stat(STATSTG *stat, DWORD) override {
        if (stat == nullptr) {
            return STG_E_INVALIDPOINTER;
        }
        *stat = STATSTG{};
        stat->type = STGTY_STREAM;
        stat->cbSize.QuadPart = position_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clone(IStream **) override { return E_NOTIMPL; }

  private:
    // The caller's; never closed here.
    std::FILE *out_;
    uint64_t position_ = 0;  // as the encoder counts
    LONG refs_ = 1;
    // In the encoder's count; without meaning while insertion_ is empty.
    uint64_t insert_at_ = 0;
    std::vector<uint8_t> insertion_;
    // Set once the insertion is out whole; Seek shifts offsets from then on.
    bool inserted_ = false;
};

// The constructor uses this both ways: to choose the format it offers, and to recognise the depth
// of the one it gets back.
const GUID &indexed_format(int bits) {
    switch (bits) {
        case 1:
            return GUID_WICPixelFormat1bppIndexed;
        case 2:
            return GUID_WICPixelFormat2bppIndexed;
        case 4:
            return GUID_WICPixelFormat4bppIndexed;
        default:
            return GUID_WICPixelFormat8bppIndexed;
    }
}

}  // namespace

namespace {

// Names the settled form for the row converter. Without a palette, a depth other than 32 means
// blue, green, red; with one, a depth other than 1, 2 or 4 means a byte per index.
twhost::row_target written_target(bool indexed, int out_bits) {
    using twhost::row_target;
    return !indexed        ? out_bits == 32 ? row_target::bgra : row_target::bgr
           : out_bits == 1 ? row_target::packed1
           : out_bits == 2 ? row_target::packed2
           : out_bits == 4 ? row_target::packed4
                           : row_target::packed8;
}

}  // namespace

// Shares its mapping with target(), so rows converted here and rows made straight for target()
// come out in one form.
void to_written_row(const twhost::image_info &info, const uint8_t *row, int32_t width, bool indexed,
                    int out_bits, uint8_t *out) {
    twhost::convert_row(twhost::reader_row_form(info), row, width,
                        written_target(indexed, out_bits), out);
}

// The PNG signature and IHDR, which every encoder writes first.
constexpr uint64_t kSignatureAndHeader = 8 + 12 + 13;

struct wic_png_output::state {
    explicit state(std::FILE *out) : stream(out) {}
    // The interfaces have to go before CoUninitialize, and members are destroyed only after this
    // body, hence the explicit resets. This also runs when the writer's constructor throws,
    // because state_ is complete by then.
    ~state() {
        frame.reset();
        encoder.reset();
        factory.reset();
        if (uninitialize) {
            CoUninitialize();
        }
    }

    bool uninitialize = false;
    file_stream stream;
    com_ptr<IWICImagingFactory> factory;
    com_ptr<IWICBitmapEncoder> encoder;
    com_ptr<IWICBitmapFrameEncode> frame;
    twhost::image_info info;
    int32_t width = 0;
    int32_t height = 0;
    // Rows the encoder has accepted; write_written raises it after a successful WritePixels.
    int32_t rows = 0;
    bool indexed = false;  // the written form has a palette
    int out_bits = 0;      // bits per pixel of the written form
    // One row in the written form. Its size also serves as the stride for rows the caller brings
    // in a buffer of its own.
    std::vector<uint8_t> out_row;
};

namespace {

// The profile as the encoder's colour context where it takes one; what it
// does not take goes into the stream, after IHDR.
void set_colour(IWICImagingFactory *factory, IWICBitmapFrameEncode *frame, file_stream &stream,
                const png_colour &colour) {
    if (colour.empty()) {
        return;
    }
    // A copy, from which the profile is dropped once the encoder has it; otherwise the file would
    // carry it twice.
    png_colour rest = colour;
    if (!colour.icc.empty()) {
        com_ptr<IWICColorContext> context;
        check(factory->CreateColorContext(context.out()), "the colour context");
        check(context->InitializeFromMemory(colour.icc.data(), UINT(colour.icc.size())),
              "the colour context");
        IWICColorContext *contexts[1] = {context.get()};
        const HRESULT hr = frame->SetColorContexts(1, contexts);
        // E_NOTIMPL alone means the encoder declines profiles: the profile then stays in `rest`
        // and becomes a chunk. Other failures throw.
        if (hr != E_NOTIMPL) {
            check(hr, "the colour profile");
            rest.icc.clear();
        }
    }
    std::vector<uint8_t> bytes;
    for (const png_chunk &c : colour_chunks(rest, zlib_stored)) {
        const std::vector<uint8_t> chunk = chunk_bytes(c);
        bytes.insert(bytes.end(), chunk.begin(), chunk.end());
    }
    // PNG wants colour space chunks ahead of PLTE and IDAT, and the place right behind IHDR is
    // before both. With no chunks the insertion is empty and Write splices nothing.
    stream.insert_after(kSignatureAndHeader, std::move(bytes));
}

}  // namespace

wic_png_output::wic_png_output(std::FILE *out, const twhost::image_info &info, int32_t width,
                               int32_t height, const png_deflate_settings &,
                               const png_colour &colour)
    : state_(std::make_unique<state>(out)) {
    state &s = *state_;
    s.info = info;
    s.width = width;
    s.height = height;
    // The casts to UINT further down rely on both being positive.
    if (width <= 0 || height <= 0) {
        throw twhost::error("cannot write the PNG: no pixels");
    }
    // Up to 8 bits means indices into a palette; beyond that only 24 and 32 are taken, so rows of
    // 16 bits are refused.
    const bool palette = info.bit_count <= 8;
    const bool alpha = info.bit_count == 32;
    if (!palette && info.bit_count != 24 && !alpha) {
        throw twhost::error("cannot write the PNG: rows of " + std::to_string(info.bit_count) +
                            " bits");
    }
    // The thread may have COM already, in either model: the encoder works in
    // both.
    const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // S_FALSE, COM already started in this model, is a success too and needs its CoUninitialize.
    // RPC_E_CHANGED_MODE added no reference, so it must not be balanced, yet COM is usable.
    s.uninitialize = SUCCEEDED(init);
    if (FAILED(init) && init != RPC_E_CHANGED_MODE) {
        check(init, "starting COM");
    }
    check(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                           IID_IWICImagingFactory, reinterpret_cast<void **>(s.factory.out())),
          "the imaging component");
    check(s.factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, s.encoder.out()),
          "the PNG encoder");
    // The encoder goes on using this pointer; the stream sits in the heap-allocated state, so its
    // address does not change while the writer lives.
    check(s.encoder->Initialize(&s.stream, WICBitmapEncoderNoCache), "starting the encoder");
    check(s.encoder->CreateNewFrame(s.frame.out(), nullptr), "the PNG frame");
    check(s.frame->Initialize(nullptr), "starting the frame");
    // Before the first row, so that both the profile and the insertion are in place when the
    // header is written.
    set_colour(s.factory.get(), s.frame.get(), s.stream, colour);
    check(s.frame->SetSize(UINT(width), UINT(height)), "the image size");
    // The resolution, when the file gives both: the encoder takes dots per
    // inch and writes pixels per metre.
    if (info.x_pels_per_meter > 0 && info.y_pels_per_meter > 0) {
        // An inch is 0.0254 metres: 2835 pixels per metre become about 72 dots per inch.
        check(
            s.frame->SetResolution(info.x_pels_per_meter * 0.0254, info.y_pels_per_meter * 0.0254),
            "the resolution");
    }

    WICPixelFormatGUID format = palette ? indexed_format(info.bit_count)
                                : alpha ? GUID_WICPixelFormat32bppBGRA
                                        : GUID_WICPixelFormat24bppBGR;
    check(s.frame->SetPixelFormat(&format), "the pixel format");
    // The encoder answers with the nearest form it writes.
    int indexed_bits = 0;
    // Stays 0 when the answer is not an indexed format, which fails the palette test below.
    for (const int bits : {1, 2, 4, 8}) {
        if (IsEqualGUID(format, indexed_format(bits))) {
            indexed_bits = bits;
        }
    }
    // A deeper palette can hold the indices, a shallower one cannot: 2-bit rows may be written as
    // 4-bit ones, not as 1-bit. Palette images may also fall back to colours. 24-bit output is
    // barred for alpha images, since it would drop the alpha.
    if (palette && indexed_bits >= info.bit_count) {
        s.indexed = true;
        s.out_bits = indexed_bits;
    } else if (IsEqualGUID(format, GUID_WICPixelFormat24bppBGR) && !alpha) {
        s.out_bits = 24;
    } else if (IsEqualGUID(format, GUID_WICPixelFormat32bppBGRA)) {
        s.out_bits = 32;
    } else {
        throw twhost::error(
            "cannot write the PNG: the encoder takes no form that holds the pixels");
    }
    if (s.indexed) {
        // The palette padded to the depth of the written form: indices past
        // the declared entries are black, as they read.
        std::vector<WICColor> colors(size_t(1) << indexed_bits, WICColor(0xff000000));
        // Bounded by both sizes: a short palette leaves the black filling, and entries beyond the
        // written depth are left out.
        for (size_t i = 0; i < info.palette.size() && i < colors.size(); ++i) {
            const twhost::rgb &c = info.palette[i];
            // Opaque alpha on top, then red, green, blue: 0x12, 0x34, 0x56 give 0xff123456.
            colors[i] = WICColor(0xff000000u | uint32_t(c.r) << 16 | uint32_t(c.g) << 8 | c.b);
        }
        com_ptr<IWICPalette> wic_palette;
        check(s.factory->CreatePalette(wic_palette.out()), "the palette");
        check(wic_palette->InitializeCustom(colors.data(), UINT(colors.size())), "the palette");
        check(s.frame->SetPalette(wic_palette.get()), "the palette");
    }
    // Rounded up to whole bytes: 10 pixels of 1 bit take (10 + 7) / 8 = 2. The product is taken in
    // 64 bits, as a large width times 32 would overflow an int32_t.
    s.out_row.resize(size_t((int64_t(width) * s.out_bits + 7) / 8));
}

// Defined here because unique_ptr needs the complete state to delete it.
wic_png_output::~wic_png_output() = default;

void wic_png_output::write_row(const uint8_t *row) {
    state &s = *state_;
    to_written_row(s.info, row, s.width, s.indexed, s.out_bits, s.out_row.data());
    write_written(s.out_row.data());
}

twhost::row_target wic_png_output::target() const {
    return written_target(state_->indexed, state_->out_bits);
}

// The row must hold out_row.size() bytes in the form target() names. The row count is checked
// here, so rows from write_row are covered too.
void wic_png_output::write_written(const uint8_t *row) {
    state &s = *state_;
    if (s.rows >= s.height) {
        throw twhost::error("cannot write the PNG: more rows than the image has");
    }
    const UINT stride = UINT(s.out_row.size());
    // WIC reads the buffer it is given and does not keep it.
    check(s.frame->WritePixels(1, stride, stride, const_cast<BYTE *>(row)), "writing a row");
    ++s.rows;
}

// The order is WIC's: the frame is committed before the encoder that holds it. The flush follows,
// once the encoder has passed on its last bytes.
void wic_png_output::finish() {
    state &s = *state_;
    if (s.rows != s.height) {
        throw twhost::error("cannot write the PNG: rows are missing");
    }
    check(s.frame->Commit(), "finishing the frame");
    check(s.encoder->Commit(), "finishing the file");
    check(s.stream.Commit(0), "writing the file");
}

}  // namespace bmpread
