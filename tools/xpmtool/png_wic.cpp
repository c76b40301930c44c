// xpmtool: the pixels of PNG files through the Windows Imaging Component
// (png_io.h), in the Win32 build in place of libpng.
//
// Rows are taken in the pixel format the decoder decodes to and converted
// here into the header's layout, with libpng's results byte for byte: WIC's
// own converters do not reach the layouts we need from every source format
// everywhere (Wine's convert most formats only to 32-bit BGRA), and
// converting here keeps 16-bit channels to their high byte, as libpng does.
//
// COM is initialised once per process, on first use, and uninitialised at
// exit; every COM object is held by a ComPtr and released on every path.
#if !defined(_WIN32)
#error "png_wic.cpp is the Windows PNG codec; other builds use png_libpng.cpp"
#endif

#include <errno.h>
#include <objbase.h>
#include <string.h>
#include <sys/stat.h>
#include <wincodec.h>
#include <windows.h>
#include <wrl/client.h>

#include "image_io.h"
#include "output_stream.h"
#include "png_io.h"

namespace {

using Microsoft::WRL::ComPtr;

// COM and the imaging factory of the process.
struct WicProcess {
    WicProcess() {
        result = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        // RPC_E_CHANGED_MODE: COM is already set up on this thread in
        // another mode, which serves as well and is not ours to undo.
        uninitialize = SUCCEEDED(result);
        if (SUCCEEDED(result) || result == RPC_E_CHANGED_MODE)
            result = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_PPV_ARGS(factory.GetAddressOf()));
    }
    ~WicProcess() {
        factory.Reset();
        if (uninitialize) CoUninitialize();
    }
    HRESULT result;
    bool uninitialize;
    ComPtr<IWICImagingFactory> factory;
};

// The factory, or null with *hr set to why not.
IWICImagingFactory* WicFactory(HRESULT* hr) {
    static WicProcess process;
    *hr = process.result;
    return process.factory.Get();
}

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

// The input file as the decoder's IStream (so that it reads the file
// xpmtool opened and checked, rather than a name), or xpmtool's output as
// the encoder's: its writes go to the output stream at the stream's
// position (a pipe or a device takes them only in order), which the encoder
// may move.
class Stream final : public IStream {
  public:
    explicit Stream(FILE* file) : file_(file) {}
    explicit Stream(OutputStream* out) : out_(out) {}

    // The errno of the first failed read, 0 if none failed.
    int readFailure() const { return errno_; }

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
        const size_t n = file_ != nullptr ? fread(buffer, 1, size, file_) : 0;
        if (done != nullptr) *done = static_cast<ULONG>(n);
        if (file_ == nullptr) return STG_E_ACCESSDENIED;
        position_ += n;
        if (n < size && ferror(file_)) {
            if (errno_ == 0) errno_ = errno != 0 ? errno : EIO;
            return STG_E_READFAULT;
        }
        return n == size ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Write(const void* buffer, ULONG size, ULONG* done) override {
        const bool ok = out_ != nullptr && out_->WriteAt(position_, buffer, size);
        if (done != nullptr) *done = ok ? size : 0;
        if (!ok) return out_ != nullptr ? STG_E_WRITEFAULT : STG_E_ACCESSDENIED;
        position_ += size;
        if (position_ > end_) end_ = position_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin,
                                   ULARGE_INTEGER* position) override {
        const int64_t base = origin == STREAM_SEEK_SET   ? 0
                             : origin == STREAM_SEEK_CUR ? static_cast<int64_t>(position_)
                             : origin == STREAM_SEEK_END ? Size()
                                                         : -1;
        if (base < 0 || base + move.QuadPart < 0) return STG_E_INVALIDFUNCTION;
        const uint64_t to = static_cast<uint64_t>(base + move.QuadPart);
        if (file_ != nullptr && _fseeki64(file_, static_cast<__int64>(to), SEEK_SET) != 0)
            return STG_E_INVALIDFUNCTION;
        position_ = to;
        if (position != nullptr) position->QuadPart = position_;
        return S_OK;
    }
    // The output stream is flushed once, when the conversion is done.
    HRESULT STDMETHODCALLTYPE Commit(DWORD) override {
        return out_ != nullptr && !out_->error().empty() ? STG_E_WRITEFAULT : S_OK;
    }
    HRESULT STDMETHODCALLTYPE Stat(STATSTG* stat, DWORD) override {
        if (stat == nullptr) return E_POINTER;
        memset(stat, 0, sizeof *stat);
        stat->type = STGTY_STREAM;
        const int64_t size = Size();
        if (size < 0) return STG_E_ACCESSDENIED;
        stat->cbSize.QuadPart = static_cast<ULONGLONG>(size);
        return S_OK;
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

  private:
    ~Stream() = default;

    // Of the file, or of what has been written; -1 when unknown.
    int64_t Size() const {
        if (file_ == nullptr) return static_cast<int64_t>(end_);
        struct _stati64 st;
        return _fstati64(_fileno(file_), &st) == 0 ? st.st_size : -1;
    }

    LONG refs_ = 0;  // the first reference is the ComPtr's that it is put in
    FILE* file_ = nullptr;
    OutputStream* out_ = nullptr;
    int errno_ = 0;
    uint64_t position_ = 0;
    uint64_t end_ = 0;
};

// A pixel format the decoder may give.
struct SourceFormat {
    const GUID* guid;
    uint32_t bits;  // per pixel
    bool indexed;   // palette indices
    bool levels;    // gray levels (16 bits: little-endian)
    // Colors: the byte of blue, green, red and alpha (-1: none) in a pixel;
    // of a 16-bit channel, its high byte.
    int8_t blue, green, red, alpha;
};

const SourceFormat kSourceFormats[] = {
    {&GUID_WICPixelFormat1bppIndexed, 1, true, false, 0, 0, 0, -1},
    {&GUID_WICPixelFormat2bppIndexed, 2, true, false, 0, 0, 0, -1},
    {&GUID_WICPixelFormat4bppIndexed, 4, true, false, 0, 0, 0, -1},
    {&GUID_WICPixelFormat8bppIndexed, 8, true, false, 0, 0, 0, -1},
    {&GUID_WICPixelFormatBlackWhite, 1, false, true, 0, 0, 0, -1},
    {&GUID_WICPixelFormat2bppGray, 2, false, true, 0, 0, 0, -1},
    {&GUID_WICPixelFormat4bppGray, 4, false, true, 0, 0, 0, -1},
    {&GUID_WICPixelFormat8bppGray, 8, false, true, 0, 0, 0, -1},
    {&GUID_WICPixelFormat16bppGray, 16, false, true, 1, 1, 1, -1},
    {&GUID_WICPixelFormat24bppBGR, 24, false, false, 0, 1, 2, -1},
    {&GUID_WICPixelFormat24bppRGB, 24, false, false, 2, 1, 0, -1},
    {&GUID_WICPixelFormat48bppRGB, 48, false, false, 5, 3, 1, -1},
    {&GUID_WICPixelFormat32bppBGR, 32, false, false, 0, 1, 2, -1},
    {&GUID_WICPixelFormat32bppBGRA, 32, false, false, 0, 1, 2, 3},
    {&GUID_WICPixelFormat32bppRGBA, 32, false, false, 2, 1, 0, 3},
    {&GUID_WICPixelFormat64bppRGBA, 64, false, false, 5, 3, 1, 7},
    {&GUID_WICPixelFormat64bppBGRA, 64, false, false, 1, 3, 5, 7},
};

const SourceFormat kConvertedFormat = {&GUID_WICPixelFormat32bppBGRA, 32, false, false, 0, 1, 2, 3};

// The decoder is started at the first row (after the caller has checked the
// header, e.g. against the row limit) and gives any row on request; Wine's
// holds the whole image from its start.
class WicDecoder : public PngDecoder {
  public:
    bool Start(FILE* file, const PngChunks& chunks, const RowImage& header, std::string*) override {
        file_ = file;
        chunks_ = &chunks;
        header_ = &header;
        return true;
    }

    bool Row(uint32_t y, uint8_t* row, std::string* error) override {
        if (source_ == nullptr && !StartDecoder(error)) return false;
        WICRect rect = {0, static_cast<INT>(y), header_->width, 1};
        const HRESULT hr = source_->CopyPixels(&rect, static_cast<UINT>(row_.size()),
                                               static_cast<UINT>(row_.size()), row_.data());
        if (FAILED(hr)) return Fail(error, nullptr, hr);
        const size_t outBytes = PixelLayoutBytes(header_->layout);
        for (size_t x = 0; x < static_cast<size_t>(header_->width); ++x) {
            if (outBytes == 1) {
                row[x] = format_.bits == 16 ? row_[2 * x + 1] : Packed(x);
            } else {
                uint8_t pixel[4];
                Color(x, pixel);
                memcpy(row + outBytes * x, pixel, outBytes);
            }
        }
        return true;
    }

  private:
    // The decoder, and the form its rows come in for the header's layout.
    bool StartDecoder(std::string* error) {
        HRESULT hr;
        IWICImagingFactory* factory = WicFactory(&hr);
        if (factory == nullptr) return Fail(error, "the imaging component is not available", hr);
        // What an earlier start that failed left.
        source_.Reset();
        frame_.Reset();
        decoder_.Reset();
        rewind(file_);
        stream_ = new Stream(file_);
        hr = factory->CreateDecoder(GUID_ContainerFormatPng, nullptr, decoder_.GetAddressOf());
        if (FAILED(hr)) return Fail(error, "no PNG decoder", hr);
        hr = decoder_->Initialize(stream_.Get(), WICDecodeMetadataCacheOnDemand);
        if (SUCCEEDED(hr)) hr = decoder_->GetFrame(0, frame_.GetAddressOf());
        UINT width = 0, height = 0;
        WICPixelFormatGUID guid = {};
        if (SUCCEEDED(hr)) hr = frame_->GetSize(&width, &height);
        if (SUCCEEDED(hr)) hr = frame_->GetPixelFormat(&guid);
        if (FAILED(hr)) return Fail(error, nullptr, hr);
        if (width != chunks_->width || height != chunks_->height) {
            *error = "not a readable PNG file: the decoder gave another size";
            return false;
        }
        const SourceFormat* known = nullptr;
        for (const SourceFormat& f : kSourceFormats)
            if (IsEqualGUID(guid, *f.guid)) known = &f;
        const bool indexOut = header_->layout == PixelLayout::kIndex8;
        const bool paletteImage = chunks_->colorType == 3;
        const bool grayKey = chunks_->colorType == 0 && chunks_->hasTransparency;
        bool levels = false;  // gray levels for the key to be applied to
        bool usable = false;
        if (known != nullptr && indexOut) {
            // Indices of a palette image, gray levels of a gray one. A gray
            // image may come indexed too, its palette a ramp of grays that
            // the levels index: a decoder that took a tRNS chunk which
            // libpng skips (one with a damaged CRC).
            usable = known->indexed || (known->levels && !paletteImage);
        } else if (known != nullptr && grayKey) {
            // Gray levels (Wine gives those of 1 to 8 bits as indices into a
            // ramp of grays), the key then applied here as libpng applies
            // it; or colors with alpha, the key applied by the decoder (Wine
            // for 16 bits, where there is no out-of-range key).
            levels = known->indexed || known->levels;
            usable = levels || known->alpha >= 0;
        } else if (known != nullptr) {
            usable = !known->indexed && !(known->levels && known->bits <= 8);
            if (header_->layout == PixelLayout::kBgra32 && known->alpha < 0)
                usable = false;  // the decoder left out the transparency
        }
        if (usable) {
            format_ = *known;
            source_ = frame_;
            grayKey_ = levels;
        } else if (!indexOut) {
            // Any other format through WIC's converter to BGRA.
            format_ = kConvertedFormat;
            ComPtr<IWICFormatConverter> converter;
            hr = factory->CreateFormatConverter(converter.GetAddressOf());
            if (SUCCEEDED(hr))
                hr = converter->Initialize(frame_.Get(), GUID_WICPixelFormat32bppBGRA,
                                           WICBitmapDitherTypeNone, nullptr, 0,
                                           WICBitmapPaletteTypeCustom);
            if (FAILED(hr)) return Fail(error, "a pixel format that cannot be converted", hr);
            source_ = converter;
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
        if (stream_ != nullptr && stream_->readFailure() != 0) {
            errno = stream_->readFailure();
            *error = "cannot read: " + SystemError();
            return false;
        }
        if (hr == E_OUTOFMEMORY) {
            // The file may be sound: the decoder holds the whole image.
            *error = "not enough memory to decode a " + std::to_string(chunks_->width) + " x " +
                     std::to_string(chunks_->height) + " PNG image";
            return false;
        }
        *error = std::string("not a readable PNG file: ") + (what ? std::string(what) + ": " : "") +
                 HresultText(hr);
        return false;
    }

    // The index or gray level of pixel x in a row of 1 to 8 bits a pixel.
    uint8_t Packed(size_t x) const {
        const uint32_t bits = format_.bits;
        if (bits == 8) return row_[x];
        const size_t bit = x * bits;
        const unsigned shift = 8 - bits - static_cast<unsigned>(bit % 8);
        return static_cast<uint8_t>((row_[bit / 8] >> shift) & ((1u << bits) - 1));
    }

    // Pixel x as blue, green, red, alpha.
    void Color(size_t x, uint8_t* out) const {
        if (grayKey_) {
            // libpng compares the key's low bits with each level (a key out
            // of the depth's range matches through them) and scales the
            // levels of 1, 2 and 4 bits to 8.
            const uint32_t key =
                (static_cast<uint32_t>(chunks_->transparency[0]) << 8) | chunks_->transparency[1];
            uint32_t level = 0, gray = 0, mask = 0xFFFF;
            if (format_.bits == 16) {
                level = row_[2 * x] | (row_[2 * x + 1] << 8);
                gray = level >> 8;
            } else {
                mask = (1u << format_.bits) - 1;
                level = Packed(x);
                gray = level * 255 / mask;
            }
            out[0] = out[1] = out[2] = static_cast<uint8_t>(gray);
            out[3] = level == (key & mask) ? 0 : 255;
            return;
        }
        const uint8_t* in = row_.data() + x * format_.bits / 8;
        out[0] = in[format_.blue];
        out[1] = in[format_.green];
        out[2] = in[format_.red];
        out[3] = format_.alpha < 0 ? 255 : in[format_.alpha];
    }

    FILE* file_ = nullptr;
    const PngChunks* chunks_ = nullptr;
    const RowImage* header_ = nullptr;
    ComPtr<Stream> stream_;
    ComPtr<IWICBitmapDecoder> decoder_;
    ComPtr<IWICBitmapFrameDecode> frame_;
    ComPtr<IWICBitmapSource> source_;  // the frame, or a converter over it
    SourceFormat format_ = {};
    bool grayKey_ = false;  // a gray image's tRNS key applied here
    std::vector<uint8_t> row_;
};

class WicEncoder : public PngEncoder {
  public:
    // COM is set up here rather than in Begin, which may run inside the
    // module's load (from the first row it delivers).
    WicEncoder() { factory_ = WicFactory(&factoryResult_); }

    bool Begin(OutputStream* out, const PngPicture& picture, std::string* error) override {
        if (factory_ == nullptr) return Fail(error, factoryResult_);
        out_ = out;
        stride_ = picture.width * picture.pixelBytes;
        stream_ = new Stream(out);
        HRESULT hr =
            factory_->CreateEncoder(GUID_ContainerFormatPng, nullptr, encoder_.GetAddressOf());
        if (SUCCEEDED(hr)) hr = encoder_->Initialize(stream_.Get(), WICBitmapEncoderNoCache);
        ComPtr<IPropertyBag2> options;
        if (SUCCEEDED(hr))
            hr = encoder_->CreateNewFrame(frame_.GetAddressOf(), options.GetAddressOf());
        if (SUCCEEDED(hr)) hr = frame_->Initialize(options.Get());
        if (SUCCEEDED(hr)) hr = frame_->SetSize(picture.width, picture.height);
        const GUID wanted = picture.pixelBytes == 1   ? GUID_WICPixelFormat8bppIndexed
                            : picture.pixelBytes == 4 ? GUID_WICPixelFormat32bppBGRA
                                                      : GUID_WICPixelFormat24bppBGR;
        WICPixelFormatGUID format = wanted;
        if (SUCCEEDED(hr)) hr = frame_->SetPixelFormat(&format);
        if (SUCCEEDED(hr) && !IsEqualGUID(format, wanted)) hr = WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT;
        if (SUCCEEDED(hr) && picture.pixelBytes == 1) {
            // Entries that are not opaque become the encoder's tRNS chunk.
            WICColor colors[256];
            const UINT count = static_cast<UINT>(picture.palette.size() / 4);
            for (UINT i = 0; i < count; ++i) {
                const uint8_t* e = &picture.palette[4 * i];
                colors[i] = (static_cast<WICColor>(e[3]) << 24) |
                            (static_cast<WICColor>(e[2]) << 16) |
                            (static_cast<WICColor>(e[1]) << 8) | e[0];
            }
            ComPtr<IWICPalette> palette;
            hr = factory_->CreatePalette(palette.GetAddressOf());
            if (SUCCEEDED(hr)) hr = palette->InitializeCustom(colors, count);
            if (SUCCEEDED(hr)) hr = frame_->SetPalette(palette.Get());
        }
        if (FAILED(hr)) return Fail(error, hr);
        return true;
    }

    bool Row(const uint8_t* row, std::string* error) override {
        // WritePixels only reads the row.
        const HRESULT hr = frame_->WritePixels(1, stride_, stride_, const_cast<BYTE*>(row));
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
        // The output stream's own failures already say "cannot write: ...".
        if (out_ != nullptr && !out_->error().empty())
            *error = out_->error();
        else
            *error = "cannot write the PNG file: " + HresultText(hr);
        return false;
    }

    IWICImagingFactory* factory_ = nullptr;  // WicFactory's
    HRESULT factoryResult_ = E_FAIL;
    OutputStream* out_ = nullptr;
    UINT stride_ = 0;
    ComPtr<Stream> stream_;
    ComPtr<IWICBitmapEncoder> encoder_;
    ComPtr<IWICBitmapFrameEncode> frame_;
};

}  // namespace

const char* PngCodecName() {
    return "Windows Imaging Component";
}

std::unique_ptr<PngEncoder> MakePngEncoder() {
    return std::make_unique<WicEncoder>();
}

std::unique_ptr<PngDecoder> MakePngDecoder() {
    return std::make_unique<WicDecoder>();
}
