// The embedded streams' decoder on Windows: the system's WIC decoders, over
// an IStream that reads the embedded stream through the host's procedures,
// copied out a strip of rows at a time through WIC's format converter to 24-bit
// blue, green, red or 32-bit blue, green, red, alpha.
//
// The stream's own header is read here first, byte by byte, so that what is
// refused (another size, an interlaced PNG, a CMYK JPEG, the other kind of
// stream) and whether a PNG has alpha are decided as the other build decides
// them, before WIC is given anything to allocate.
//
// COM: every call that reaches WIC enters the multithreaded apartment for
// its own duration only, and leaves the thread as it found it: S_FALSE
// (COM already there) is balanced too, and a thread already in a
// single-threaded apartment (RPC_E_CHANGED_MODE) is used as it is. The WIC
// objects belong to the thread that created them; a call from another
// thread creates them again there and goes on at the same row.
#include <objbase.h>
#include <wincodec.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "bmp_internal.h"
#include "embedded_decoder.h"

namespace twdl {

using namespace twbmp;

namespace {

// Rows are copied out of WIC in strips of at most this many rows and about
// this many bytes (one row at least).
constexpr int64_t kStripRows = 16;
constexpr int64_t kStripBytes = int64_t(256) << 10;

// COM's calls, from the system's ole32 loaded at the first embedded stream
// and kept: an import of ole32 would load it with the module, whose load
// must not fail for want of what ole32 needs (a thread-local index).
struct com_calls {
    decltype(&CoInitializeEx) initialize;
    decltype(&CoUninitialize) uninitialize;
    decltype(&CoCreateInstance) create;
};

template <class T>
T find_call(HMODULE module, const char *name) {
    return reinterpret_cast<T>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

com_calls found_calls;
INIT_ONCE calls_once = INIT_ONCE_STATIC_INIT;

BOOL CALLBACK find_calls(PINIT_ONCE, PVOID, PVOID *) {
    const HMODULE ole = LoadLibraryExW(L"ole32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (ole != nullptr) {
        found_calls.initialize = find_call<decltype(&CoInitializeEx)>(ole, "CoInitializeEx");
        found_calls.uninitialize = find_call<decltype(&CoUninitialize)>(ole, "CoUninitialize");
        found_calls.create = find_call<decltype(&CoCreateInstance)>(ole, "CoCreateInstance");
    }
    return TRUE;
}

// Null when ole32 cannot be had. The system's own once, not a guarded
// static: the runtime's guard would bring its threads library, whose
// thread-local index the module's load would then need.
const com_calls *com() {
    InitOnceExecuteOnce(&calls_once, find_calls, nullptr, nullptr);
    const com_calls &c = found_calls;
    return c.initialize != nullptr && c.uninitialize != nullptr && c.create != nullptr ? &c
                                                                                       : nullptr;
}

// COM for the duration of one call.
class com_scope {
  public:
    com_scope()
        : com_(com()),
          hr_(com_ != nullptr ? com_->initialize(nullptr, COINIT_MULTITHREADED) : E_FAIL) {}
    ~com_scope() {
        if (SUCCEEDED(hr_)) {
            com_->uninitialize();
        }
    }
    com_scope(const com_scope &) = delete;
    com_scope &operator=(const com_scope &) = delete;
    bool usable() const { return SUCCEEDED(hr_) || hr_ == RPC_E_CHANGED_MODE; }
    const com_calls &calls() const { return *com_; }

  private:
    const com_calls *com_;
    HRESULT hr_;
};

template <class T>
void release(T *&p) {
    if (p != nullptr) {
        p->Release();
        p = nullptr;
    }
}

// The embedded stream as WIC reads it: positions from the stream's first
// byte. It notes a read that found nothing left, which tells a stream that
// ends early from one a decoder merely read to its end.
class host_stream final : public IStream {
  public:
    // In a global memory block of its own, freed with the last reference
    // (the runtime's operator new and delete would bring its threads
    // library into the module); null when there is no memory.
    static host_stream *make(const embedded_stream &s) {
        const twp_mem mem = twp_global_alloc(TWP_GMEM_MOVEABLE, sizeof(host_stream));
        void *at = twp_global_lock(mem);
        if (at == nullptr) {
            twp_global_free(mem);
            return nullptr;
        }
        return new (at) host_stream(s, mem);
    }
    host_stream(const host_stream &) = delete;
    host_stream &operator=(const host_stream &) = delete;

    bool starved() const { return starved_; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_ISequentialStream) ||
            IsEqualIID(iid, IID_IStream)) {
            *object = static_cast<IStream *>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(InterlockedIncrement(&refs_)); }
    ULONG STDMETHODCALLTYPE Release() override {
        const LONG left = InterlockedDecrement(&refs_);
        if (left == 0) {
            const twp_mem mem = mem_;
            this->~host_stream();
            twp_global_unlock(mem);
            twp_global_free(mem);
        }
        return ULONG(left);
    }

    HRESULT STDMETHODCALLTYPE Read(void *dst, ULONG n, ULONG *read) override {
        ULONG done = 0;
        while (done < n) {
            const size_t got = s_.read(at_, static_cast<uint8_t *>(dst) + done, n - done);
            if (got == 0) {
                break;
            }
            at_ += int64_t(got);
            done += ULONG(got);
        }
        if (n > 0 && done == 0) {
            starved_ = true;
        }
        if (read != nullptr) {
            *read = done;
        }
        return done == n ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Write(const void *, ULONG, ULONG *written) override {
        if (written != nullptr) {
            *written = 0;
        }
        return STG_E_ACCESSDENIED;
    }
    HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin,
                                   ULARGE_INTEGER *position) override {
        int64_t base = 0;
        if (origin == STREAM_SEEK_CUR) {
            base = at_;
        } else if (origin == STREAM_SEEK_END) {
            base = size();
        } else if (origin != STREAM_SEEK_SET) {
            return STG_E_INVALIDFUNCTION;
        }
        const int64_t move_by = move.QuadPart;
        if ((move_by < 0 && base + move_by < 0) || (move_by > 0 && move_by > INT64_MAX - base)) {
            return STG_E_INVALIDFUNCTION;
        }
        at_ = base + move_by;
        if (position != nullptr) {
            position->QuadPart = uint64_t(at_);
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override { return STG_E_ACCESSDENIED; }
    HRESULT STDMETHODCALLTYPE CopyTo(IStream *, ULARGE_INTEGER, ULARGE_INTEGER *,
                                     ULARGE_INTEGER *) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }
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
        std::memset(stat, 0, sizeof *stat);
        stat->type = STGTY_STREAM;
        stat->cbSize.QuadPart = uint64_t(size());
        stat->grfMode = STGM_READ;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clone(IStream **clone) override {
        if (clone != nullptr) {
            *clone = nullptr;
        }
        return E_NOTIMPL;
    }

  private:
    host_stream(const embedded_stream &s, twp_mem mem) : s_(s), mem_(mem) {}
    ~host_stream() = default;

    // A stream that runs to the end of the file is as long as 32-bit file
    // positions reach.
    int64_t size() const {
        return std::min(s_.size, std::max<int64_t>(int64_t(INT32_MAX) - s_.start, 0));
    }

    embedded_stream s_;
    twp_mem mem_;
    int64_t at_ = 0;
    bool starved_ = false;
    LONG refs_ = 1;
};

uint32_t be32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

constexpr std::array<uint32_t, 256> crc_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) {
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
        }
        table[n] = c;
    }
    return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = crc_table();

// PNG's CRC, continued from crc (0 to start).
uint32_t crc32_of(const uint8_t *p, size_t n, uint32_t crc) {
    crc = ~crc;
    for (size_t i = 0; i < n; ++i) {
        crc = kCrcTable[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    }
    return ~crc;
}

// A sequential reader of the stream's header.
struct header_reader {
    const embedded_stream &stream;
    int64_t at = 0;

    bool take(uint8_t *dst, size_t n) {
        size_t done = 0;
        while (done < n) {
            const size_t got = stream.read(at, dst + done, n - done);
            if (got == 0) {
                return false;
            }
            at += int64_t(got);
            done += got;
        }
        return true;
    }
    bool skip(int64_t n) {
        if (n < 0 || n > stream.size - at) {
            return false;
        }
        at += n;
        return true;
    }
};

// What a stream's header says, read as libjpeg and libpng read it before
// the first row.
struct stream_facts {
    uint32_t width;
    uint32_t height;
    bool alpha;
    int64_t data_at;  // of a PNG, its first IDAT chunk
};

// A PNG up to its first image data: the signature, IHDR (its CRC checked),
// a PLTE of a palette image, and whether a tRNS chunk comes before the data.
bool read_png_header(const embedded_stream &stream, stream_facts &facts) {
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    header_reader in{stream};
    uint8_t head[8];
    if (!in.take(head, 8) || std::memcmp(head, kSignature, 8) != 0) {
        return false;
    }
    bool seen_header = false, seen_palette = false;
    int colour = 0;
    for (;;) {
        if (!in.take(head, 8)) {
            return false;
        }
        const uint32_t length = be32(head);
        const uint8_t *type = head + 4;
        if (length > 0x7FFFFFFFu) {
            return false;
        }
        const bool is_header = std::memcmp(type, "IHDR", 4) == 0;
        const bool is_palette = std::memcmp(type, "PLTE", 4) == 0;
        if (seen_header == is_header) {
            return false;  // IHDR first, and only once
        }
        if (std::memcmp(type, "IDAT", 4) == 0) {
            facts.data_at = in.at - 8;
            return colour != 3 || seen_palette;
        }
        if (std::memcmp(type, "tRNS", 4) == 0) {
            facts.alpha = true;
        }
        if (is_header || is_palette) {
            // Critical chunks of at most 256 colours: read and checked.
            uint8_t data[4 + 768 + 4];
            if ((is_header && length != 13) || (is_palette && (length > 768 || length % 3 != 0)) ||
                !in.take(data + 4, length + 4)) {
                return false;
            }
            std::memcpy(data, type, 4);
            if (crc32_of(data, length + 4, 0) != be32(data + 4 + length)) {
                return false;
            }
            if (is_header) {
                const uint8_t *h = data + 4;
                facts.width = be32(h);
                facts.height = be32(h + 4);
                const int depth = h[8];
                colour = h[9];
                const bool depth_fits =
                    (colour == 0 &&
                     (depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16)) ||
                    (colour == 3 && (depth == 1 || depth == 2 || depth == 4 || depth == 8)) ||
                    ((colour == 2 || colour == 4 || colour == 6) && (depth == 8 || depth == 16));
                // Interlaced rows come in passes over the whole image, which
                // would have to be held: not read.
                if (!depth_fits || h[10] != 0 || h[11] != 0 || h[12] != 0) {
                    return false;
                }
                facts.alpha = (colour & 4) != 0;
                seen_header = true;
            } else {
                seen_palette = true;
            }
        } else if (!in.skip(int64_t(length) + 4)) {
            return false;
        }
    }
}

// Whether every complete IDAT chunk from `at` on has its CRC right, as
// libpng checks them row by row. WIC's decoders need not check (Wine's do
// not): they are checked before the first row. A stream that ends inside a
// chunk is WIC's to end.
bool image_data_intact(const embedded_stream &stream, int64_t at) {
    header_reader in{stream, at};
    uint8_t head[8];
    while (in.take(head, 8) && std::memcmp(head + 4, "IDAT", 4) == 0) {
        int64_t left = be32(head);
        if (left > 0x7FFFFFFF) {
            return false;
        }
        uint32_t crc = crc32_of(head + 4, 4, 0);
        uint8_t piece[4096];
        while (left > 0) {
            const auto n = size_t(std::min<int64_t>(left, sizeof piece));
            if (!in.take(piece, n)) {
                return true;
            }
            crc = crc32_of(piece, n, crc);
            left -= int64_t(n);
        }
        if (!in.take(head, 4)) {
            return true;
        }
        if (be32(head) != crc) {
            return false;
        }
    }
    return true;
}

// A JPEG up to its first scan: the frame header of an 8-bit sequential or
// progressive image of 1 or 3 components before it.
bool read_jpeg_header(const embedded_stream &stream, stream_facts &facts) {
    header_reader in{stream};
    uint8_t b[2];
    if (!in.take(b, 2) || b[0] != 0xFF || b[1] != 0xD8) {
        return false;
    }
    bool seen_frame = false;
    for (;;) {
        uint8_t marker = 0;
        // Fill bytes before a marker.
        do {
            if (!in.take(&marker, 1)) {
                return false;
            }
        } while (marker == 0xFF);
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            continue;
        }
        if (marker == 0xDA) {
            return seen_frame;
        }
        if (marker == 0xD8 || marker == 0xD9 || marker == 0x00) {
            return false;
        }
        uint8_t len[2];
        if (!in.take(len, 2)) {
            return false;
        }
        const int length = len[0] << 8 | len[1];
        if (length < 2) {
            return false;
        }
        const bool frame =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (!frame) {
            if (!in.skip(length - 2)) {
                return false;
            }
            continue;
        }
        uint8_t f[6];
        const bool read =
            marker == 0xC0 || marker == 0xC1 || marker == 0xC2 || marker == 0xC9 || marker == 0xCA;
        if (seen_frame || !read || length < 8 || !in.take(f, 6) || !in.skip(length - 8)) {
            return false;
        }
        const int components = f[5];
        if (f[0] != 8 || (components != 1 && components != 3) || length != 8 + 3 * components) {
            return false;
        }
        facts.height = uint32_t(f[1] << 8 | f[2]);
        facts.width = uint32_t(f[3] << 8 | f[4]);
        facts.alpha = false;
        seen_frame = true;
    }
}

}  // namespace

// The stream's decoder, in a global memory block of its own; the strip of
// rows copied out of WIC in another.
struct embedded_decoder {
    twp_mem mem;
    uint32_t compression;
    embedded_stream stream;
    int32_t width;
    int64_t rows;
    uint32_t out_bytes;
    bool failed;
    bool packed;  // rows copied as 32 bits and packed to 24
    // The WIC objects and the thread they were made on.
    DWORD thread;
    host_stream *source;
    IWICImagingFactory *factory;
    IWICBitmapDecoder *decoder;
    IWICBitmapFrameDecode *frame;
    IWICFormatConverter *converted;
    // The DLL of the factory, held while its objects live: COM may unload
    // what it loaded once the last apartment is left between two calls.
    HMODULE codecs;
    int64_t next_row;  // of the image, the next to deliver
    twp_mem strip_mem;
    uint8_t *strip;
    int64_t strip_capacity;  // rows
    int64_t strip_first;     // the image's row in the strip's first
    int64_t strip_count;     // rows in the strip
};

namespace {

void release_wic(embedded_decoder *d) {
    release(d->converted);
    release(d->frame);
    release(d->decoder);
    release(d->factory);
    release(d->source);
    if (d->codecs != nullptr) {
        FreeLibrary(d->codecs);
        d->codecs = nullptr;
    }
}

// The WIC objects, made on this thread; false when WIC does not take the
// stream.
bool make_wic(embedded_decoder *d, const com_scope &com) {
    release_wic(d);
    d->thread = GetCurrentThreadId();
    d->source = host_stream::make(d->stream);
    if (d->source == nullptr ||
        FAILED(com.calls().create(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IWICImagingFactory,
                                  reinterpret_cast<void **>(&d->factory)))) {
        return false;
    }
    // The factory's table of methods lies in its DLL.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            *reinterpret_cast<LPCWSTR *>(d->factory), &d->codecs)) {
        d->codecs = nullptr;
        return false;
    }
    const GUID &container =
        d->compression == kCompressionJpeg ? GUID_ContainerFormatJpeg : GUID_ContainerFormatPng;
    UINT w = 0, h = 0;
    if (FAILED(d->factory->CreateDecoder(container, nullptr, &d->decoder)) ||
        FAILED(d->decoder->Initialize(d->source, WICDecodeMetadataCacheOnDemand)) ||
        FAILED(d->decoder->GetFrame(0, &d->frame)) || FAILED(d->frame->GetSize(&w, &h)) ||
        w != UINT(d->width) || h != UINT(d->rows)) {
        return false;
    }
    // Rows of 24 bits come straight from a frame of 24-bit blue, green, red;
    // of any other form through 32 bits, packed here: every WIC converts to
    // 32-bit blue, green, red, alpha, not every one (Wine's) from grey to 24
    // bits.
    WICPixelFormatGUID format{};
    if (FAILED(d->frame->GetPixelFormat(&format))) {
        return false;
    }
    const bool bgr = IsEqualGUID(format, GUID_WICPixelFormat24bppBGR);
    d->packed = d->out_bytes == 3 && !bgr;
    const WICPixelFormatGUID &target =
        d->out_bytes == 3 && bgr ? GUID_WICPixelFormat24bppBGR : GUID_WICPixelFormat32bppBGRA;
    return SUCCEEDED(d->factory->CreateFormatConverter(&d->converted)) &&
           SUCCEEDED(d->converted->Initialize(d->frame, target, WICBitmapDitherTypeNone, nullptr,
                                              0.0, WICBitmapPaletteTypeCustom));
}

// The strip from the next row on; false when WIC fails there or the stream
// ran out under it (its rows are then not delivered).
bool fill_strip(embedded_decoder *d) {
    const com_scope com;
    if (!com.usable()) {
        return false;
    }
    if ((d->converted == nullptr || d->thread != GetCurrentThreadId()) && !make_wic(d, com)) {
        return false;
    }
    const int64_t copied_bytes = int64_t(d->width) * (d->packed ? 4 : d->out_bytes);
    const int64_t n = std::min(d->strip_capacity, d->rows - d->next_row);
    const WICRect rect = {0, INT(d->next_row), INT(d->width), INT(n)};
    if (FAILED(d->converted->CopyPixels(&rect, UINT(copied_bytes), UINT(copied_bytes * n),
                                        d->strip)) ||
        d->source->starved()) {
        return false;
    }
    if (d->packed) {
        // Each pixel's three bytes go to or before where its four were.
        for (int64_t k = 0; k < int64_t(d->width) * n; ++k) {
            std::memmove(d->strip + 3 * k, d->strip + 4 * k, 3);
        }
    }
    d->strip_first = d->next_row;
    d->strip_count = n;
    return true;
}

}  // namespace

embedded_open open_embedded_decoder(uint32_t compression, const embedded_stream &stream,
                                    int32_t width, int64_t rows, bool for_rows,
                                    embedded_decoder *&decoder, uint32_t &out_bytes) {
    decoder = nullptr;
    stream_facts facts{};
    const bool read = compression == kCompressionJpeg ? read_jpeg_header(stream, facts)
                                                      : read_png_header(stream, facts);
    if (!read || facts.width != uint32_t(width) || int64_t(facts.height) != rows) {
        return embedded_open::refused;
    }
    out_bytes = facts.alpha ? 4 : 3;
    if (!for_rows) {
        return embedded_open::ok;
    }
    if (compression == kCompressionPng && !image_data_intact(stream, facts.data_at)) {
        return embedded_open::refused;
    }
    const twp_mem mem =
        twp_global_alloc(TWP_GMEM_MOVEABLE | TWP_GMEM_ZEROINIT, sizeof(embedded_decoder));
    auto *d = static_cast<embedded_decoder *>(twp_global_lock(mem));
    if (d == nullptr) {
        twp_global_free(mem);
        return embedded_open::no_memory;
    }
    d->mem = mem;
    d->compression = compression;
    d->stream = stream;
    d->width = width;
    d->rows = rows;
    d->out_bytes = out_bytes;
    decoder = d;
    // Room for rows of 32 bits, which 24-bit rows may be copied as.
    const int64_t row_bytes = int64_t(width) * 4;
    d->strip_capacity = std::clamp<int64_t>(kStripBytes / row_bytes, 1, std::min(kStripRows, rows));
    d->strip_mem = twp_global_alloc(TWP_GMEM_MOVEABLE, size_t(row_bytes * d->strip_capacity));
    d->strip = static_cast<uint8_t *>(twp_global_lock(d->strip_mem));
    return d->strip != nullptr ? embedded_open::ok : embedded_open::no_memory;
}

bool embedded_decoder_row(embedded_decoder *d, uint8_t *row) {
    if (d->failed || d->next_row >= d->rows) {
        return false;
    }
    if (d->next_row >= d->strip_first + d->strip_count && !fill_strip(d)) {
        d->failed = true;
        return false;
    }
    const size_t row_bytes = size_t(d->width) * d->out_bytes;
    std::memcpy(row, d->strip + size_t(d->next_row - d->strip_first) * row_bytes, row_bytes);
    ++d->next_row;
    return true;
}

void close_embedded_decoder(embedded_decoder *d) {
    if (d == nullptr) {
        return;
    }
    if (d->source != nullptr) {
        const com_scope com;
        release_wic(d);
    }
    if (d->strip_mem != 0) {
        twp_global_unlock(d->strip_mem);
        twp_global_free(d->strip_mem);
    }
    const twp_mem mem = d->mem;
    twp_global_unlock(mem);
    twp_global_free(mem);
}

}  // namespace twdl
