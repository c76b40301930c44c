// xpmtool: PNG files through the Windows Imaging Component (the Win32
// build, in place of libpng).
//
// Read row by row in the layouts that image_io.h describes, with the libpng
// path's results byte for byte: the header (size, layout, palette, tRNS
// alpha) comes from the file's chunks, read here as libpng reads them
// (png_chunks.h); the pixels from the decoder, taken in the pixel format it
// decodes to and converted here. WIC's own converters do not reach the
// layouts we need from every source format everywhere (Wine's convert most
// formats only to 32-bit BGRA), and converting here keeps libpng's results
// (16-bit channels give their high byte).
// Written row by row: 8 bits as a palette image (entries of the None color
// transparent unless --opaque), 16 bits expanded from 5-5-5, 24 bits as RGB,
// 32 bits as RGB (or RGBA with --alpha).
//
// COM is initialised once per process, on first use, and uninitialised at
// exit; every COM object is held by a ComPtr and released on every path.
#include <string.h>

#include "file_names.h"
#include "image_io.h"
#include "output_stream.h"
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

// The IUnknown part of the streams below, and what they do not do.
class StreamBase : public IStream {
  public:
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
    HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*,
                                     ULARGE_INTEGER*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Revert() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT STDMETHODCALLTYPE Clone(IStream** out) override {
        if (out != nullptr) *out = nullptr;
        return E_NOTIMPL;
    }

  protected:
    virtual ~StreamBase() = default;

  private:
    LONG refs_ = 1;
};

// The input file as an IStream, so that the decoder reads the file xpmtool
// opened (and checked) rather than a name.
class FileStream : public StreamBase {
  public:
    explicit FileStream(FILE* file) : file_(file) {}

    // The errno of the first failed read, 0 if none failed.
    int failure() const { return errno_; }

    HRESULT STDMETHODCALLTYPE Read(void* buffer, ULONG size, ULONG* done) override {
        const size_t n = fread(buffer, 1, size, file_);
        if (done != nullptr) *done = static_cast<ULONG>(n);
        if (n < size && ferror(file_)) {
            if (errno_ == 0) errno_ = errno != 0 ? errno : EIO;
            return STG_E_READFAULT;
        }
        return n == size ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Write(const void*, ULONG, ULONG* done) override {
        if (done != nullptr) *done = 0;
        return STG_E_ACCESSDENIED;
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
    HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Stat(STATSTG* stat, DWORD) override {
        if (stat == nullptr) return E_POINTER;
        memset(stat, 0, sizeof *stat);
        stat->type = STGTY_STREAM;
        struct _stati64 st;
        if (_fstati64(_fileno(file_), &st) != 0) return STG_E_ACCESSDENIED;
        stat->cbSize.QuadPart = static_cast<ULONGLONG>(st.st_size);
        return S_OK;
    }

  private:
    FILE* file_;
    int errno_ = 0;
};

// xpmtool's output as an IStream for the encoder: writes go to the output
// stream at the stream's position (a pipe or a device takes them only in
// order), which the encoder may move.
class OutputIStream : public StreamBase {
  public:
    explicit OutputIStream(OutputStream* out) : out_(out) {}

    bool failed() const { return !out_->error().empty(); }
    const std::string& failure() const { return out_->error(); }

    HRESULT STDMETHODCALLTYPE Read(void*, ULONG, ULONG* done) override {
        if (done != nullptr) *done = 0;
        return STG_E_ACCESSDENIED;
    }
    HRESULT STDMETHODCALLTYPE Write(const void* buffer, ULONG size, ULONG* done) override {
        const bool ok = out_->WriteAt(position_, buffer, size);
        if (done != nullptr) *done = ok ? size : 0;
        if (!ok) return STG_E_WRITEFAULT;
        position_ += size;
        if (position_ > end_) end_ = position_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin,
                                   ULARGE_INTEGER* position) override {
        const int64_t base = origin == STREAM_SEEK_SET   ? 0
                             : origin == STREAM_SEEK_CUR ? static_cast<int64_t>(position_)
                             : origin == STREAM_SEEK_END ? static_cast<int64_t>(end_)
                                                         : -1;
        if (base < 0 || base + move.QuadPart < 0) return STG_E_INVALIDFUNCTION;
        position_ = static_cast<uint64_t>(base + move.QuadPart);
        if (position != nullptr) position->QuadPart = position_;
        return S_OK;
    }
    // The output stream is flushed once, when the conversion is done.
    HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return failed() ? STG_E_WRITEFAULT : S_OK; }
    HRESULT STDMETHODCALLTYPE Stat(STATSTG* stat, DWORD) override {
        if (stat == nullptr) return E_POINTER;
        memset(stat, 0, sizeof *stat);
        stat->type = STGTY_STREAM;
        stat->cbSize.QuadPart = end_;
        return S_OK;
    }

  private:
    OutputStream* out_;
    uint64_t position_ = 0;
    uint64_t end_ = 0;
};

// The decoder's pixel formats that rows are taken in.
enum class Source {
    kPacked,  // 1, 2, 4 or 8-bit indices or gray levels, leftmost pixel highest
    kGray16,  // 16-bit gray
    kBgr24,
    kRgb24,
    kRgb48,  // 16 bits a channel
    kBgr32,  // the fourth byte unused
    kBgra32,
    kRgba32,
    kRgba64,
    kBgra64,
};

struct SourceFormat {
    const GUID* guid;
    uint32_t bits;  // per pixel
    Source kind;
    bool indexed;  // palette indices (kPacked)
    bool alpha;
};

const SourceFormat kSourceFormats[] = {
    {&GUID_WICPixelFormat1bppIndexed, 1, Source::kPacked, true, false},
    {&GUID_WICPixelFormat2bppIndexed, 2, Source::kPacked, true, false},
    {&GUID_WICPixelFormat4bppIndexed, 4, Source::kPacked, true, false},
    {&GUID_WICPixelFormat8bppIndexed, 8, Source::kPacked, true, false},
    {&GUID_WICPixelFormatBlackWhite, 1, Source::kPacked, false, false},
    {&GUID_WICPixelFormat2bppGray, 2, Source::kPacked, false, false},
    {&GUID_WICPixelFormat4bppGray, 4, Source::kPacked, false, false},
    {&GUID_WICPixelFormat8bppGray, 8, Source::kPacked, false, false},
    {&GUID_WICPixelFormat16bppGray, 16, Source::kGray16, false, false},
    {&GUID_WICPixelFormat24bppBGR, 24, Source::kBgr24, false, false},
    {&GUID_WICPixelFormat24bppRGB, 24, Source::kRgb24, false, false},
    {&GUID_WICPixelFormat48bppRGB, 48, Source::kRgb48, false, false},
    {&GUID_WICPixelFormat32bppBGR, 32, Source::kBgr32, false, false},
    {&GUID_WICPixelFormat32bppBGRA, 32, Source::kBgra32, false, true},
    {&GUID_WICPixelFormat32bppRGBA, 32, Source::kRgba32, false, true},
    {&GUID_WICPixelFormat64bppRGBA, 64, Source::kRgba64, false, true},
    {&GUID_WICPixelFormat64bppBGRA, 64, Source::kBgra64, false, true},
};

const SourceFormat kConvertedFormat = {&GUID_WICPixelFormat32bppBGRA, 32, Source::kBgra32, false,
                                       true};

// A PNG file read row by row. The header comes from the file's own chunks,
// read as libpng reads them, so that it is the libpng path's header; the
// decoder is started at the first row (after the caller has checked the
// header, e.g. against the row limit) and gives any row on request. Wine's
// decoder holds the whole image from its start.
class WicPngReader : public ImageReader {
  public:
    ~WicPngReader() override {
        source_.Reset();
        frame_.Reset();
        decoder_.Reset();
        if (stream_ != nullptr) stream_->Release();
        if (file_ != nullptr) fclose(file_);
    }

    bool Compressed() const override { return true; }

    bool Open(const std::string& path, RowImage* header, std::string* error) override {
        file_ = OpenNamedFile(path, "rb");
        if (file_ == nullptr) {
            *error = "cannot open: " + SystemError();
            return false;
        }
        std::string why;
        if (!ReadPngChunks(file_, &chunks_, &why)) {
            *error = "not a readable PNG file: " + why;
            return false;
        }
        MakeHeader();
        *header = header_;
        next_ = 0;
        return true;
    }

    bool Rewind(std::string*) override {
        next_ = 0;
        return true;
    }

    bool ReadRow(uint8_t* row, std::string* error) override {
        if (source_.get() == nullptr && !StartDecoder(error)) return false;
        if (next_ >= static_cast<uint32_t>(header_.height)) {
            *error = "not a readable PNG file: no more rows";
            return false;
        }
        WICRect rect = {0, static_cast<INT>(next_), header_.width, 1};
        const HRESULT hr = source_->CopyPixels(&rect, static_cast<UINT>(row_.size()),
                                               static_cast<UINT>(row_.size()), row_.data());
        if (FAILED(hr)) return Fail(error, nullptr, hr);
        Convert(row);
        ++next_;
        return true;
    }

  private:
    // The header as the libpng path makes it.
    void MakeHeader() {
        RowImage& h = header_;
        const PngChunks& c = chunks_;
        h = RowImage{};
        h.width = static_cast<int32_t>(c.width);
        h.height = static_cast<int32_t>(c.height);
        if (c.colorType == 3) {
            h.layout = PixelLayout::kIndex8;
            h.indexLimit = (1u << c.bitDepth) - 1;
            const size_t count = c.palette.size() / 3;
            h.palette.assign(4 * count, 0);
            for (size_t i = 0; i < count; ++i) {
                h.palette[4 * i] = c.palette[3 * i + 2];
                h.palette[4 * i + 1] = c.palette[3 * i + 1];
                h.palette[4 * i + 2] = c.palette[3 * i];
            }
            if (c.hasTransparency) {
                h.paletteAlpha.assign(count, 255);
                for (size_t i = 0; i < c.transparency.size() && i < count; ++i)
                    h.paletteAlpha[i] = c.transparency[i];
            }
        } else if (c.colorType == 0 && !c.hasTransparency) {
            h.layout = PixelLayout::kIndex8;
            h.ownPalette = false;
            const uint32_t count = 1u << (c.bitDepth == 16 ? 8 : c.bitDepth);
            h.indexLimit = count - 1;
            h.palette.assign(4 * static_cast<size_t>(count), 0);
            for (uint32_t i = 0; i < count; ++i) {
                const uint8_t v = static_cast<uint8_t>((i * 255 + (count - 1) / 2) / (count - 1));
                h.palette[4 * i] = h.palette[4 * i + 1] = h.palette[4 * i + 2] = v;
            }
        } else {
            const bool alpha = (c.colorType & 4) != 0 || c.hasTransparency;
            h.layout = alpha ? PixelLayout::kBgra32 : PixelLayout::kBgr24;
        }
    }

    // The decoder, and the form its rows come in for the header's layout.
    bool StartDecoder(std::string* error) {
        // Before the decoder, which would take the memory for the image.
        if (!PngImageDataSuffices(chunks_)) {
            *error = "not a readable PNG file: Not enough image data";
            return false;
        }
        HRESULT hr;
        IWICImagingFactory* factory = g_wic.Factory(&hr);
        if (factory == nullptr) return Fail(error, "the imaging component is not available", hr);
        // What an earlier start that failed left.
        source_.Reset();
        frame_.Reset();
        decoder_.Reset();
        if (stream_ != nullptr) stream_->Release();
        rewind(file_);
        stream_ = new FileStream(file_);
        hr = factory->CreateDecoder(GUID_ContainerFormatPng, nullptr, decoder_.Out());
        if (FAILED(hr)) return Fail(error, "no PNG decoder", hr);
        hr = decoder_->Initialize(stream_, WICDecodeMetadataCacheOnDemand);
        if (SUCCEEDED(hr)) hr = decoder_->GetFrame(0, frame_.Out());
        UINT width = 0, height = 0;
        WICPixelFormatGUID guid = {};
        if (SUCCEEDED(hr)) hr = frame_->GetSize(&width, &height);
        if (SUCCEEDED(hr)) hr = frame_->GetPixelFormat(&guid);
        if (FAILED(hr)) return Fail(error, nullptr, hr);
        if (width != chunks_.width || height != chunks_.height) {
            *error = "not a readable PNG file: the decoder gave another size";
            return false;
        }
        const SourceFormat* known = nullptr;
        for (const SourceFormat& f : kSourceFormats)
            if (IsEqualGUID(guid, *f.guid)) known = &f;
        const bool indexOut = header_.layout == PixelLayout::kIndex8;
        const bool paletteImage = chunks_.colorType == 3;
        const bool grayKey = chunks_.colorType == 0 && chunks_.hasTransparency;
        bool levels = false;  // gray levels for the key to be applied to
        bool usable = false;
        if (known != nullptr && indexOut) {
            // Indices of a palette image, gray levels of a gray one. A gray
            // image may come indexed too, its palette a ramp of grays that
            // the levels index: a decoder that took a tRNS chunk which
            // libpng skips (one with a damaged CRC).
            usable = known->kind == Source::kGray16
                         ? !paletteImage
                         : known->kind == Source::kPacked && (known->indexed || !paletteImage);
        } else if (known != nullptr && grayKey) {
            // Gray levels (Wine gives those of 1 to 8 bits as indices into a
            // ramp of grays), the key then applied here as libpng applies
            // it; or colors with alpha, the key applied by the decoder (Wine
            // for 16 bits, where there is no out-of-range key).
            levels = known->kind == Source::kPacked || known->kind == Source::kGray16;
            usable = levels || known->alpha;
        } else if (known != nullptr) {
            usable = known->kind != Source::kPacked;
            if (header_.layout == PixelLayout::kBgra32 && !known->alpha)
                usable = false;  // the decoder left out the transparency
        }
        if (usable) {
            format_ = *known;
            source_.Share(frame_.get());
            grayKey_ = levels;
        } else if (!indexOut) {
            // Any other format through WIC's converter to BGRA.
            format_ = kConvertedFormat;
            ComPtr<IWICFormatConverter> converter;
            hr = factory->CreateFormatConverter(converter.Out());
            if (SUCCEEDED(hr))
                hr = converter->Initialize(frame_.get(), GUID_WICPixelFormat32bppBGRA,
                                           WICBitmapDitherTypeNone, nullptr, 0,
                                           WICBitmapPaletteTypeCustom);
            if (FAILED(hr)) return Fail(error, "a pixel format that cannot be converted", hr);
            source_.Share(converter.get());
        } else {
            *error = "not a readable PNG file: the decoder gave an unexpected pixel format";
            return false;
        }
        const uint64_t rowBytes = (static_cast<uint64_t>(width) * format_.bits + 7) / 8;
        try {
            if (rowBytes > 0x7FFFFFFFu) throw std::bad_alloc();
            row_.assign(static_cast<size_t>(rowBytes), 0);
        } catch (...) {
            source_.Reset();
            *error = "not enough memory for one row";
            return false;
        }
        return true;
    }

    bool Fail(std::string* error, const char* what, HRESULT hr) {
        if (stream_ != nullptr && stream_->failure() != 0) {
            errno = stream_->failure();
            *error = "cannot read: " + SystemError();
            return false;
        }
        if (hr == E_OUTOFMEMORY) {
            // The file may be sound: the decoder holds the whole image.
            *error = "not enough memory to decode a " + std::to_string(chunks_.width) + " x " +
                     std::to_string(chunks_.height) + " PNG image";
            return false;
        }
        *error = std::string("not a readable PNG file: ") + (what ? std::string(what) + ": " : "") +
                 HresultText(hr);
        return false;
    }

    // The index or gray level of pixel x in a row of packed pixels.
    uint8_t Packed(size_t x) const {
        const uint32_t bits = format_.bits;
        if (bits == 8) return row_[x];
        const size_t bit = x * bits;
        const unsigned shift = 8 - bits - static_cast<unsigned>(bit % 8);
        return static_cast<uint8_t>((row_[bit / 8] >> shift) & ((1u << bits) - 1));
    }

    // Pixel x as blue, green, red, alpha; 16-bit channels give their high byte.
    void Color(size_t x, uint8_t* out) const {
        const uint8_t* in = row_.data();
        if (grayKey_) {
            // libpng compares the key's low bits with each level (a key out
            // of the depth's range matches through them) and scales the
            // levels of 1, 2 and 4 bits to 8.
            const uint32_t key =
                (static_cast<uint32_t>(chunks_.transparency[0]) << 8) | chunks_.transparency[1];
            uint32_t level = 0, gray = 0;
            if (format_.kind == Source::kGray16) {
                level = in[2 * x] | (in[2 * x + 1] << 8);
                gray = level >> 8;
            } else {
                const uint32_t max = (1u << format_.bits) - 1;
                level = Packed(x);
                gray = level * 255 / max;
            }
            const uint32_t mask =
                format_.kind == Source::kGray16 ? 0xFFFF : (1u << format_.bits) - 1;
            out[0] = out[1] = out[2] = static_cast<uint8_t>(gray);
            out[3] = level == (key & mask) ? 0 : 255;
            return;
        }
        switch (format_.kind) {
            case Source::kPacked:  // not taken for colors
                out[0] = out[1] = out[2] = 0;
                out[3] = 255;
                return;
            case Source::kGray16:
                out[0] = out[1] = out[2] = in[2 * x + 1];
                out[3] = 255;
                return;
            case Source::kBgr24:
                memcpy(out, in + 3 * x, 3);
                out[3] = 255;
                return;
            case Source::kRgb24:
                out[0] = in[3 * x + 2], out[1] = in[3 * x + 1], out[2] = in[3 * x], out[3] = 255;
                return;
            case Source::kRgb48:
                out[0] = in[6 * x + 5], out[1] = in[6 * x + 3], out[2] = in[6 * x + 1];
                out[3] = 255;
                return;
            case Source::kBgr32:
                memcpy(out, in + 4 * x, 3);
                out[3] = 255;
                return;
            case Source::kBgra32:
                memcpy(out, in + 4 * x, 4);
                return;
            case Source::kRgba32:
                out[0] = in[4 * x + 2], out[1] = in[4 * x + 1], out[2] = in[4 * x];
                out[3] = in[4 * x + 3];
                return;
            case Source::kRgba64:
                out[0] = in[8 * x + 5], out[1] = in[8 * x + 3], out[2] = in[8 * x + 1];
                out[3] = in[8 * x + 7];
                return;
            case Source::kBgra64:
                for (int k = 0; k < 4; ++k) out[k] = in[8 * x + 2 * k + 1];
                return;
        }
    }

    void Convert(uint8_t* out) const {
        const size_t w = static_cast<size_t>(header_.width);
        switch (header_.layout) {
            case PixelLayout::kIndex8:
                if (format_.kind == Source::kGray16) {
                    for (size_t x = 0; x < w; ++x) out[x] = row_[2 * x + 1];
                } else if (format_.bits == 8) {
                    memcpy(out, row_.data(), w);
                } else {
                    for (size_t x = 0; x < w; ++x) out[x] = Packed(x);
                }
                break;
            case PixelLayout::kBgra32:
                if (format_.kind == Source::kBgra32) {
                    memcpy(out, row_.data(), 4 * w);
                } else {
                    for (size_t x = 0; x < w; ++x) Color(x, out + 4 * x);
                }
                break;
            default: {  // kBgr24
                uint8_t pixel[4];
                for (size_t x = 0; x < w; ++x) {
                    Color(x, pixel);
                    memcpy(out + 3 * x, pixel, 3);
                }
            }
        }
    }

    FILE* file_ = nullptr;
    FileStream* stream_ = nullptr;
    ComPtr<IWICBitmapDecoder> decoder_;
    ComPtr<IWICBitmapFrameDecode> frame_;
    ComPtr<IWICBitmapSource> source_;  // the frame, or a converter over it
    PngChunks chunks_;
    RowImage header_;
    SourceFormat format_ = {};
    uint32_t next_ = 0;     // the row ReadRow gives next
    bool grayKey_ = false;  // a gray image's tRNS key applied here
    std::vector<uint8_t> row_;
};

class PngWriter : public ImageWriter {
  public:
    // COM is set up here rather than in Begin, which may run inside the
    // module's load (from the first row it delivers).
    PngWriter() { factory_ = g_wic.Factory(&factoryResult_); }
    ~PngWriter() override {
        frame_.Reset();
        encoder_.Reset();
        if (stream_ != nullptr) stream_->Release();
    }

    bool Begin(OutputStream* out, const ImageDesc& desc, std::string* error) override {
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
        IWICImagingFactory* factory = factory_;
        if (factory == nullptr) return Fail(error, factoryResult_);
        stream_ = new OutputIStream(out);
        HRESULT hr;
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
            // Entries that are not opaque become the encoder's tRNS chunk: the
            // None color's, and the input's own palette alpha.
            WICColor colors[256];
            for (UINT i = 0; i < count; ++i) {
                const uint8_t b = desc.palette[4 * i], g = desc.palette[4 * i + 1],
                              r = desc.palette[4 * i + 2];
                const bool clear = desc.noneTransparent && IsNoneEntry(desc, &desc.palette[4 * i]);
                WICColor alpha = clear ? 0u : 255u;
                if (i < desc.paletteAlpha.size()) alpha = desc.paletteAlpha[i];
                colors[i] = (alpha << 24) | (static_cast<WICColor>(r) << 16) |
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
        if (frame_.get() == nullptr) return NotBegun(error);
        const size_t w = static_cast<size_t>(desc_.width);
        uint8_t* out = row_.data();
        switch (desc_.bitsPerPixel) {
            case 8:
                memcpy(out, row, w);
                break;
            case 16:  // WIC's 24-bit format is blue, green, red
                HostRow555To24(row, w, true, out);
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
        if (frame_.get() == nullptr) return NotBegun(error);
        HRESULT hr = frame_->Commit();
        if (SUCCEEDED(hr)) hr = encoder_->Commit();
        if (FAILED(hr)) return Fail(error, hr);
        return true;
    }

  private:
    bool NotBegun(std::string* error) {
        *error = "cannot write the PNG file: the writer was not started";
        return false;
    }

    bool Fail(std::string* error, HRESULT hr) {
        // The output stream's own failures already say "cannot write: ...".
        if (stream_ != nullptr && stream_->failed()) {
            *error = stream_->failure();
        } else {
            *error = "cannot write the PNG file: " + HresultText(hr);
        }
        return false;
    }

    IWICImagingFactory* factory_ = nullptr;  // g_wic's
    HRESULT factoryResult_ = E_FAIL;
    OutputIStream* stream_ = nullptr;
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
