// xpmtool: PNG files through the Windows Imaging Component (the Win32
// build, in place of libpng).
//
// The results are those of the libpng path, byte for byte: palette images
// of any bit depth become 8 bits with their palette, gray 8 bits with a gray
// palette, RGB 24 bits, RGBA, gray with alpha and anything with a tRNS color
// key 32 bits; 16 bits per channel are reduced to their high byte. Written
// row by row: 8 bits as a palette image, 16 bits expanded from 5-5-5, 24
// bits as RGB, 32 bits as RGB (or RGBA with --alpha).
//
// Rows are taken from the decoder in the pixel format it decodes to and
// converted here: WIC's own converters do not reach the formats we need
// from every source format everywhere (Wine's convert most of them only to
// 32-bit BGRA), and doing it here keeps the rounding the libpng path has.
//
// COM is initialised once per process, on first use, and uninitialised at
// exit; every COM object is held by a ComPtr and released on every path.
#include <string.h>

#include "image_io.h"
#include "png_chunks.h"

#if !defined(_WIN32)
#error "png_wic.cpp is the Windows PNG codec; other builds use png_io.cpp"
#endif

#include <errno.h>
#include <objbase.h>
#include <sys/stat.h>
#include <wincodec.h>
#include <windows.h>

namespace {

// Holds one reference to a COM object.
template <typename T>
class ComPtr {
  public:
    ComPtr() = default;
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    ~ComPtr() { Reset(); }
    void Reset() {
        if (p_ != nullptr) p_->Release();
        p_ = nullptr;
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    // Takes a reference of its own to `p`.
    void Share(T* p) {
        if (p != nullptr) p->AddRef();
        Reset();
        p_ = p;
    }
    // For the out parameter of a call that hands over a new reference.
    T** Out() {
        Reset();
        return &p_;
    }

  private:
    T* p_ = nullptr;
};

// COM and the imaging factory, set up once per process.
class WicProcess {
  public:
    ~WicProcess() {
        factory_.Reset();
        if (uninitialize_) CoUninitialize();
    }
    // The factory, or null with *hr set to why not.
    IWICImagingFactory* Factory(HRESULT* hr) {
        if (!tried_) {
            tried_ = true;
            result_ = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            // RPC_E_CHANGED_MODE: COM is already set up on this thread in
            // another mode, which serves as well and is not ours to undo.
            uninitialize_ = SUCCEEDED(result_);
            if (SUCCEEDED(result_) || result_ == RPC_E_CHANGED_MODE)
                result_ = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                           IID_IWICImagingFactory,
                                           reinterpret_cast<void**>(factory_.Out()));
        }
        *hr = result_;
        return factory_.get();
    }

  private:
    bool tried_ = false;
    bool uninitialize_ = false;
    HRESULT result_ = E_FAIL;
    ComPtr<IWICImagingFactory> factory_;
};

WicProcess g_wic;

// Words for the failures a codec reports.
std::string HresultText(HRESULT hr) {
    struct Known {
        HRESULT hr;
        const char* text;
    };
    static const Known kKnown[] = {
        {WINCODEC_ERR_BADHEADER, "the header is damaged"},
        {WINCODEC_ERR_BADIMAGE, "the image data is damaged"},
        {WINCODEC_ERR_BADSTREAMDATA, "the image data is damaged"},
        {WINCODEC_ERR_STREAMREAD, "the file cannot be read"},
        {WINCODEC_ERR_STREAMWRITE, "the file cannot be written"},
        {WINCODEC_ERR_STREAMNOTAVAILABLE, "the file cannot be read"},
        {WINCODEC_ERR_UNKNOWNIMAGEFORMAT,
         "the codec cannot decode it (damaged or of an unknown kind)"},
        {WINCODEC_ERR_COMPONENTNOTFOUND, "the PNG codec is not installed"},
        {WINCODEC_ERR_FRAMEMISSING, "the file holds no image"},
        {WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT, "a pixel format the codec does not support"},
        {WINCODEC_ERR_VALUEOUTOFRANGE, "a value is out of range"},
        {E_OUTOFMEMORY, "not enough memory"},
        {STG_E_MEDIUMFULL, "no space left on the device"},
        {E_FAIL, "the codec failed"},
    };
    char code[32];
    snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
    for (const Known& k : kKnown)
        if (k.hr == hr) return std::string(k.text) + " (" + code + ")";
    return std::string("error ") + code;
}

// An IStream over a stdio file, so that the codec reads and writes through
// the file xpmtool opened (and its error reporting) rather than a name.
class FileStream : public IStream {
  public:
    explicit FileStream(FILE* file) : file_(file) {}

    // The errno of the first failed read or write, 0 if none failed.
    int failure() const { return errno_; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_ISequentialStream) ||
            IsEqualIID(iid, IID_IStream)) {
            *out = static_cast<IStream*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&refs_); }
    ULONG STDMETHODCALLTYPE Release() override {
        const LONG left = InterlockedDecrement(&refs_);
        if (left == 0) delete this;
        return static_cast<ULONG>(left);
    }

    HRESULT STDMETHODCALLTYPE Read(void* buffer, ULONG size, ULONG* done) override {
        const size_t n = fread(buffer, 1, size, file_);
        if (done != nullptr) *done = static_cast<ULONG>(n);
        if (n < size && ferror(file_)) {
            Remember();
            return STG_E_READFAULT;
        }
        return n == size ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Write(const void* buffer, ULONG size, ULONG* done) override {
        const size_t n = fwrite(buffer, 1, size, file_);
        if (done != nullptr) *done = static_cast<ULONG>(n);
        if (n == size) return S_OK;
        Remember();
        return errno_ == ENOSPC ? STG_E_MEDIUMFULL : STG_E_WRITEFAULT;
    }
    HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin,
                                   ULARGE_INTEGER* position) override {
        static const int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
        if (origin > STREAM_SEEK_END) return STG_E_INVALIDFUNCTION;
        if (_fseeki64(file_, move.QuadPart, kWhence[origin]) != 0) return STG_E_INVALIDFUNCTION;
        if (position != nullptr) {
            const __int64 at = _ftelli64(file_);
            if (at < 0) return STG_E_INVALIDFUNCTION;
            position->QuadPart = static_cast<ULONGLONG>(at);
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*,
                                     ULARGE_INTEGER*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Commit(DWORD) override {
        if (fflush(file_) == 0) return S_OK;
        Remember();
        return STG_E_WRITEFAULT;
    }
    HRESULT STDMETHODCALLTYPE Revert() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT STDMETHODCALLTYPE Stat(STATSTG* stat, DWORD) override {
        if (stat == nullptr) return E_POINTER;
        memset(stat, 0, sizeof *stat);
        stat->type = STGTY_STREAM;
        if (fflush(file_) != 0) return STG_E_ACCESSDENIED;
        struct _stati64 st;
        if (_fstati64(_fileno(file_), &st) != 0) return STG_E_ACCESSDENIED;
        stat->cbSize.QuadPart = static_cast<ULONGLONG>(st.st_size);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clone(IStream** out) override {
        if (out != nullptr) *out = nullptr;
        return E_NOTIMPL;
    }

  private:
    virtual ~FileStream() = default;
    void Remember() {
        if (errno_ == 0) errno_ = errno != 0 ? errno : EIO;
    }

    LONG refs_ = 1;
    FILE* file_;
    int errno_ = 0;
};

// How the rows the decoder gives become the host bitmap's rows.
enum class RowForm {
    kIndexed,      // 1, 2, 4 or 8-bit indices to 8 bits (palette or gray)
    kIndexedRgba,  // 1, 2, 4 or 8-bit indices through the palette to BGRA
    kGray16,       // 16-bit gray: the high byte
    kBgr24,        // as it is
    kRgb24,        // red first: swapped
    kRgb48,        // 16-bit RGB: high bytes, swapped
    kBgr32,        // BGR and an unused byte: the byte dropped
    kBgra32,       // as it is
    kRgba32,       // red first: swapped
    kRgba64,       // 16-bit RGBA: high bytes, swapped
    kBgra64,       // 16-bit BGRA: high bytes
};

struct SourceFormat {
    const GUID* guid;
    uint32_t bits;  // of the decoder's pixel
    RowForm form;
    uint32_t hostBits;
};

// The decoder's pixel formats that are taken as they come; a palette
// format is kIndexed here and kIndexedRgba for a gray image with a tRNS key
// (decoders give those an indexed format whose palette holds the key's
// transparency).
const SourceFormat kSourceFormats[] = {
    {&GUID_WICPixelFormat1bppIndexed, 1, RowForm::kIndexed, 8},
    {&GUID_WICPixelFormat2bppIndexed, 2, RowForm::kIndexed, 8},
    {&GUID_WICPixelFormat4bppIndexed, 4, RowForm::kIndexed, 8},
    {&GUID_WICPixelFormat8bppIndexed, 8, RowForm::kIndexed, 8},
    {&GUID_WICPixelFormatBlackWhite, 1, RowForm::kIndexed, 8},
    {&GUID_WICPixelFormat2bppGray, 2, RowForm::kIndexed, 8},
    {&GUID_WICPixelFormat4bppGray, 4, RowForm::kIndexed, 8},
    {&GUID_WICPixelFormat8bppGray, 8, RowForm::kIndexed, 8},
    {&GUID_WICPixelFormat16bppGray, 16, RowForm::kGray16, 8},
    {&GUID_WICPixelFormat24bppBGR, 24, RowForm::kBgr24, 24},
    {&GUID_WICPixelFormat24bppRGB, 24, RowForm::kRgb24, 24},
    {&GUID_WICPixelFormat48bppRGB, 48, RowForm::kRgb48, 24},
    {&GUID_WICPixelFormat32bppBGR, 32, RowForm::kBgr32, 24},
    {&GUID_WICPixelFormat32bppBGRA, 32, RowForm::kBgra32, 32},
    {&GUID_WICPixelFormat32bppRGBA, 32, RowForm::kRgba32, 32},
    {&GUID_WICPixelFormat64bppRGBA, 64, RowForm::kRgba64, 32},
    {&GUID_WICPixelFormat64bppBGRA, 64, RowForm::kBgra64, 32},
};

bool IsGrayGuid(const GUID& guid) {
    return IsEqualGUID(guid, GUID_WICPixelFormatBlackWhite) ||
           IsEqualGUID(guid, GUID_WICPixelFormat2bppGray) ||
           IsEqualGUID(guid, GUID_WICPixelFormat4bppGray) ||
           IsEqualGUID(guid, GUID_WICPixelFormat8bppGray) ||
           IsEqualGUID(guid, GUID_WICPixelFormat16bppGray);
}

// The PNG color type from the IHDR chunk at the start of a PNG file; -1
// when the file does not start with one. WIC's pixel format alone does not
// tell a palette image from a gray one with a tRNS key.
int PngColorType(FILE* file) {
    unsigned char head[33];
    const size_t n = fread(head, 1, sizeof head, file);
    rewind(file);
    static const unsigned char kIhdr[8] = {0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    if (n != sizeof head || memcmp(head + 8, kIhdr, 8) != 0) return -1;
    return head[25];
}

// One PNG file decoded row by row into the rows of the host bitmap's depth.
class WicPngReader : public ImageReader {
  public:
    ~WicPngReader() override {
        source_.Reset();
        frame_.Reset();
        decoder_.Reset();
        if (stream_ != nullptr) stream_->Release();
        if (file_ != nullptr) fclose(file_);
    }

    bool Open(const std::string& path, RowImage* header, std::string* error) override {
        if (!OpenFile(path, error)) return false;
        header->width = static_cast<int32_t>(width_);
        header->height = static_cast<int32_t>(height_);
        header->layout = format_.hostBits == 8    ? PixelLayout::kIndex8
                         : format_.hostBits == 24 ? PixelLayout::kBgr24
                                                  : PixelLayout::kBgra32;
        header->palette = palette_;
        header->paletteAlpha.clear();
        header->ownPalette = !gray_;
        header->indexLimit = 255;
        if (format_.hostBits == 8) {
            const uint32_t depth = format_.bits == 16 ? 8 : format_.bits;
            header->indexLimit = (1u << depth) - 1;
            // A palette image's tRNS chunk, as the decoder gives it: the
            // alpha of each entry (255 past the chunk).
            bool transparent = false;
            for (WICColor c : colors_) transparent = transparent || (c >> 24) != 0xFF;
            if (transparent)
                for (WICColor c : colors_)
                    header->paletteAlpha.push_back(static_cast<uint8_t>(c >> 24));
        }
        next_ = 0;
        return true;
    }

    bool Rewind(std::string*) override {
        // The decoder gives any row on request.
        next_ = 0;
        return true;
    }

    bool ReadRow(uint8_t* row, std::string* error) override {
        if (next_ >= height_) {
            *error = "not a readable PNG file: a row past the last one was asked for";
            return false;
        }
        return ReadRowAt(next_++, row, error);
    }

  private:
    bool OpenFile(const std::string& path, std::string* error) {
        file_ = fopen(path.c_str(), "rb");
        if (file_ == nullptr) {
            *error = "cannot open: " + SystemError();
            return false;
        }
        // Wine's decoder, for one, reads past damaged chunk CRCs, which
        // libpng refuses; so do we.
        std::string broken;
        if (!CheckPngChunks(file_, &broken)) {
            *error = "not a readable PNG file: " + broken;
            return false;
        }
        const int colorType = PngColorType(file_);
        HRESULT hr;
        IWICImagingFactory* factory = g_wic.Factory(&hr);
        if (factory == nullptr) return Fail(error, "the imaging component is not available", hr);
        stream_ = new FileStream(file_);
        hr = factory->CreateDecoder(GUID_ContainerFormatPng, nullptr, decoder_.Out());
        if (FAILED(hr)) return Fail(error, "no PNG decoder", hr);
        hr = decoder_->Initialize(stream_, WICDecodeMetadataCacheOnDemand);
        if (SUCCEEDED(hr)) hr = decoder_->GetFrame(0, frame_.Out());
        WICPixelFormatGUID guid = {};
        if (SUCCEEDED(hr)) hr = frame_->GetSize(&width_, &height_);
        if (SUCCEEDED(hr)) hr = frame_->GetPixelFormat(&guid);
        if (FAILED(hr)) return Fail(error, nullptr, hr);
        if (colorType < 0) {
            *error = "not a readable PNG file: it does not start with an IHDR chunk";
            return false;
        }
        if (width_ > 0x7FFFFFFFu || height_ > 0x7FFFFFFFu) {
            *error = "not a readable PNG file: its size is out of range";
            return false;
        }

        const SourceFormat* known = nullptr;
        for (const SourceFormat& f : kSourceFormats)
            if (IsEqualGUID(guid, *f.guid)) known = &f;
        if (known != nullptr) {
            format_ = *known;
            source_.Share(frame_.get());
        } else {
            // Any other format through WIC's converter to BGRA.
            format_ = {&GUID_WICPixelFormat32bppBGRA, 32, RowForm::kBgra32, 32};
            ComPtr<IWICFormatConverter> converter;
            hr = factory->CreateFormatConverter(converter.Out());
            if (SUCCEEDED(hr))
                hr = converter->Initialize(frame_.get(), GUID_WICPixelFormat32bppBGRA,
                                           WICBitmapDitherTypeNone, nullptr, 0,
                                           WICBitmapPaletteTypeCustom);
            if (FAILED(hr)) return Fail(error, "a pixel format that cannot be converted", hr);
            source_.Share(converter.get());
        }

        gray_ = IsGrayGuid(guid);
        if (format_.form == RowForm::kIndexed && gray_) {
            MakeGrayPalette(format_.bits == 16 ? 8 : format_.bits);
        } else if (format_.form == RowForm::kIndexed && !IsGrayGuid(guid)) {
            if (!ReadPalette(factory, error)) return false;
            // A gray image with a tRNS key: 32 bits through the palette.
            if (colorType != 3) {
                format_.form = RowForm::kIndexedRgba;
                format_.hostBits = 32;
            }
        } else if (format_.form == RowForm::kGray16) {
            MakeGrayPalette(8);
        }

        const uint64_t rowBytes = (static_cast<uint64_t>(width_) * format_.bits + 7) / 8;
        if (rowBytes > 0x7FFFFFFFu) {
            *error = "not enough memory for a " + std::to_string(width_) + " x " +
                     std::to_string(height_) + " image";
            return false;
        }
        try {
            row_.assign(static_cast<size_t>(rowBytes), 0);
        } catch (...) {
            *error = "not enough memory for one row";
            return false;
        }
        return true;
    }

    // Row y (in order from 0) into `out`, width x hostBits / 8 bytes.
    bool ReadRowAt(uint32_t y, uint8_t* out, std::string* error) {
        WICRect rect = {0, static_cast<INT>(y), static_cast<INT>(width_), 1};
        HRESULT hr = source_->CopyPixels(&rect, static_cast<UINT>(row_.size()),
                                         static_cast<UINT>(row_.size()), row_.data());
        if (FAILED(hr)) return Fail(error, nullptr, hr);
        Convert(out);
        return true;
    }

    bool Fail(std::string* error, const char* what, HRESULT hr) {
        if (stream_ != nullptr && stream_->failure() != 0) {
            errno = stream_->failure();
            *error = "cannot read: " + SystemError();
            return false;
        }
        *error = std::string("not a readable PNG file: ") + (what ? std::string(what) + ": " : "") +
                 HresultText(hr);
        return false;
    }

    void MakeGrayPalette(uint32_t depth) {
        const uint32_t count = 1u << depth;
        palette_.assign(4 * static_cast<size_t>(count), 0);
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t v = static_cast<uint8_t>((i * 255 + (count - 1) / 2) / (count - 1));
            palette_[4 * i] = palette_[4 * i + 1] = palette_[4 * i + 2] = v;
        }
    }

    bool ReadPalette(IWICImagingFactory* factory, std::string* error) {
        ComPtr<IWICPalette> palette;
        HRESULT hr = factory->CreatePalette(palette.Out());
        if (SUCCEEDED(hr)) hr = frame_->CopyPalette(palette.get());
        UINT count = 0;
        if (SUCCEEDED(hr)) hr = palette->GetColorCount(&count);
        if (SUCCEEDED(hr) && (count < 1 || count > 256)) {
            *error = "not a readable PNG file: the palette is missing";
            return false;
        }
        WICColor colors[256];
        if (SUCCEEDED(hr)) hr = palette->GetColors(count, colors, &count);
        if (FAILED(hr)) return Fail(error, "the palette cannot be read", hr);
        colors_.assign(colors, colors + count);
        palette_.assign(4 * static_cast<size_t>(count), 0);
        for (UINT i = 0; i < count; ++i) {
            palette_[4 * i] = static_cast<uint8_t>(colors[i]);
            palette_[4 * i + 1] = static_cast<uint8_t>(colors[i] >> 8);
            palette_[4 * i + 2] = static_cast<uint8_t>(colors[i] >> 16);
        }
        return true;
    }

    // The index of pixel x in a row of packed indices, most significant first.
    uint8_t Index(size_t x) const {
        const uint32_t bits = format_.bits;
        if (bits == 8) return row_[x];
        const size_t bit = x * bits;
        const unsigned shift = 8 - bits - static_cast<unsigned>(bit % 8);
        return static_cast<uint8_t>((row_[bit / 8] >> shift) & ((1u << bits) - 1));
    }

    void Convert(uint8_t* out) const {
        const size_t w = width_;
        const uint8_t* in = row_.data();
        switch (format_.form) {
            case RowForm::kIndexed:
                for (size_t x = 0; x < w; ++x) out[x] = Index(x);
                break;
            case RowForm::kIndexedRgba:
                for (size_t x = 0; x < w; ++x) {
                    const uint8_t i = Index(x);
                    // An index past the palette: opaque black.
                    const WICColor c = i < colors_.size() ? colors_[i] : 0xFF000000u;
                    for (int k = 0; k < 4; ++k) out[4 * x + k] = static_cast<uint8_t>(c >> (8 * k));
                }
                break;
            case RowForm::kGray16:
                for (size_t x = 0; x < w; ++x) out[x] = in[2 * x + 1];
                break;
            case RowForm::kBgr24:
                memcpy(out, in, 3 * w);
                break;
            case RowForm::kRgb24:
                for (size_t x = 0; x < w; ++x) {
                    out[3 * x] = in[3 * x + 2];
                    out[3 * x + 1] = in[3 * x + 1];
                    out[3 * x + 2] = in[3 * x];
                }
                break;
            case RowForm::kRgb48:
                for (size_t x = 0; x < w; ++x) {
                    out[3 * x] = in[6 * x + 5];
                    out[3 * x + 1] = in[6 * x + 3];
                    out[3 * x + 2] = in[6 * x + 1];
                }
                break;
            case RowForm::kBgr32:
                for (size_t x = 0; x < w; ++x) memcpy(out + 3 * x, in + 4 * x, 3);
                break;
            case RowForm::kBgra32:
                memcpy(out, in, 4 * w);
                break;
            case RowForm::kRgba32:
                for (size_t x = 0; x < w; ++x) {
                    out[4 * x] = in[4 * x + 2];
                    out[4 * x + 1] = in[4 * x + 1];
                    out[4 * x + 2] = in[4 * x];
                    out[4 * x + 3] = in[4 * x + 3];
                }
                break;
            case RowForm::kRgba64:
                for (size_t x = 0; x < w; ++x) {
                    out[4 * x] = in[8 * x + 5];
                    out[4 * x + 1] = in[8 * x + 3];
                    out[4 * x + 2] = in[8 * x + 1];
                    out[4 * x + 3] = in[8 * x + 7];
                }
                break;
            case RowForm::kBgra64:
                for (size_t x = 0; x < w; ++x)
                    for (int k = 0; k < 4; ++k) out[4 * x + k] = in[8 * x + 2 * k + 1];
                break;
        }
    }

    FILE* file_ = nullptr;
    FileStream* stream_ = nullptr;
    ComPtr<IWICBitmapDecoder> decoder_;
    ComPtr<IWICBitmapFrameDecode> frame_;
    ComPtr<IWICBitmapSource> source_;  // the frame, or a converter over it
    UINT width_ = 0;
    UINT height_ = 0;
    SourceFormat format_ = {};
    bool gray_ = false;  // gray pixels, the palette a ramp of grays
    uint32_t next_ = 0;  // the row ReadRow gives next
    std::vector<uint8_t> palette_;
    std::vector<WICColor> colors_;
    std::vector<uint8_t> row_;
};

class PngWriter : public ImageWriter {
  public:
    ~PngWriter() override {
        frame_.Reset();
        encoder_.Reset();
        if (stream_ != nullptr) stream_->Release();
    }

    bool Begin(FILE* file, const ImageDesc& desc, std::string* error) override {
        desc_ = desc;
        if (desc.width <= 0 || desc.height <= 0) {
            *error = "a PNG file cannot hold an image of " + std::to_string(desc.width) + " x " +
                     std::to_string(desc.height) + " pixels";
            return false;
        }
        const bool indexed = desc.bitsPerPixel == 8;
        const bool alpha = desc.bitsPerPixel == 32 && desc.alpha;
        const size_t pixelBytes = indexed ? 1 : alpha ? 4 : 3;
        try {
            row_.assign(static_cast<size_t>(desc.width) * pixelBytes, 0);
        } catch (...) {
            *error = "not enough memory for one row";
            return false;
        }
        HRESULT hr;
        IWICImagingFactory* factory = g_wic.Factory(&hr);
        if (factory == nullptr) return Fail(error, hr);
        stream_ = new FileStream(file);
        hr = factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, encoder_.Out());
        if (SUCCEEDED(hr)) hr = encoder_->Initialize(stream_, WICBitmapEncoderNoCache);
        ComPtr<IPropertyBag2> options;
        if (SUCCEEDED(hr)) hr = encoder_->CreateNewFrame(frame_.Out(), options.Out());
        if (SUCCEEDED(hr)) hr = frame_->Initialize(options.get());
        if (SUCCEEDED(hr))
            hr = frame_->SetSize(static_cast<UINT>(desc.width), static_cast<UINT>(desc.height));
        const GUID wanted = indexed ? GUID_WICPixelFormat8bppIndexed
                            : alpha ? GUID_WICPixelFormat32bppBGRA
                                    : GUID_WICPixelFormat24bppBGR;
        WICPixelFormatGUID format = wanted;
        if (SUCCEEDED(hr)) hr = frame_->SetPixelFormat(&format);
        if (SUCCEEDED(hr) && !IsEqualGUID(format, wanted)) hr = WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT;
        if (SUCCEEDED(hr) && indexed) {
            const UINT count = static_cast<UINT>(desc.palette.size() / 4);
            if (count < 1 || count > 256) {
                *error =
                    "cannot write the PNG file: a palette of " + std::to_string(count) + " colors";
                return false;
            }
            // Entries of alpha 0 become the encoder's tRNS chunk.
            WICColor colors[256];
            for (UINT i = 0; i < count; ++i) {
                const uint8_t b = desc.palette[4 * i], g = desc.palette[4 * i + 1],
                              r = desc.palette[4 * i + 2];
                const bool clear =
                    desc.noneTransparent && r == kNoneRed && g == kNoneGreen && b == kNoneBlue;
                colors[i] = (clear ? 0u : 0xFF000000u) | (static_cast<WICColor>(r) << 16) |
                            (static_cast<WICColor>(g) << 8) | b;
            }
            ComPtr<IWICPalette> palette;
            hr = factory->CreatePalette(palette.Out());
            if (SUCCEEDED(hr)) hr = palette->InitializeCustom(colors, count);
            if (SUCCEEDED(hr)) hr = frame_->SetPalette(palette.get());
        }
        if (FAILED(hr)) return Fail(error, hr);
        return true;
    }

    bool WriteRow(int32_t, const uint8_t* row, std::string* error) override {
        const size_t w = static_cast<size_t>(desc_.width);
        uint8_t* out = row_.data();
        switch (desc_.bitsPerPixel) {
            case 8:
                memcpy(out, row, w);
                break;
            case 16:
                for (size_t x = 0; x < w; ++x) {
                    const unsigned v = row[2 * x] | (row[2 * x + 1] << 8);
                    const unsigned r = (v >> 10) & 31, g = (v >> 5) & 31, b = v & 31;
                    out[3 * x] = static_cast<uint8_t>((b << 3) | (b >> 2));
                    out[3 * x + 1] = static_cast<uint8_t>((g << 3) | (g >> 2));
                    out[3 * x + 2] = static_cast<uint8_t>((r << 3) | (r >> 2));
                }
                break;
            case 24:
                memcpy(out, row, 3 * w);
                break;
            default:
                if (desc_.alpha) {
                    memcpy(out, row, 4 * w);
                } else {
                    for (size_t x = 0; x < w; ++x) memcpy(out + 3 * x, row + 4 * x, 3);
                }
        }
        const UINT stride = static_cast<UINT>(row_.size());
        const HRESULT hr = frame_->WritePixels(1, stride, stride, out);
        if (FAILED(hr)) return Fail(error, hr);
        return true;
    }

    bool Finish(std::string* error) override {
        HRESULT hr = frame_->Commit();
        if (SUCCEEDED(hr)) hr = encoder_->Commit();
        if (FAILED(hr)) return Fail(error, hr);
        return true;
    }

  private:
    bool Fail(std::string* error, HRESULT hr) {
        if (stream_ != nullptr && stream_->failure() != 0) {
            errno = stream_->failure();
            *error = "cannot write: " + SystemError();
        } else {
            *error = "cannot write the PNG file: " + HresultText(hr);
        }
        return false;
    }

    FileStream* stream_ = nullptr;
    ComPtr<IWICBitmapEncoder> encoder_;
    ComPtr<IWICBitmapFrameEncode> frame_;
    ImageDesc desc_;
    std::vector<uint8_t> row_;
};

}  // namespace

const char* PngCodecName() {
    return "Windows Imaging Component";
}

std::unique_ptr<ImageWriter> MakePngWriter() {
    return std::make_unique<PngWriter>();
}

std::unique_ptr<ImageReader> MakePngReader() {
    return std::make_unique<WicPngReader>();
}
