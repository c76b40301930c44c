// libpixbufloader-xpmnull.so: a benchmark's yardstick, never installed. An
// XPM loader that does the least any loader must do: it reads the width and
// height from the values line and returns an RGB pixbuf of that size whose
// pixels it leaves as they come. Timed through gdk-pixbuf beside the real
// loaders, it shows the part of a load that is gdk-pixbuf's own (guessing the
// content type, opening and sniffing the file, the loader and pixbuf
// objects), and so the most that any loader can gain on another there.
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf-io.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The first two numbers after the first double quote of `text`.
bool ValuesLineSize(const char* text, size_t size, int* width, int* height) {
    const char* quote = static_cast<const char*>(memchr(text, '"', size));
    if (quote == nullptr) return false;
    const char* end = text + size;
    const char* p = quote + 1;
    long values[2];
    for (long& value : values) {
        while (p < end && (*p == ' ' || *p == '\t')) ++p;
        if (p == end || *p < '0' || *p > '9') return false;
        value = 0;
        while (p < end && *p >= '0' && *p <= '9' && value < 100000)
            value = value * 10 + (*p++ - '0');
    }
    if (values[0] < 1 || values[1] < 1 || values[0] >= 100000 || values[1] >= 100000) return false;
    *width = static_cast<int>(values[0]);
    *height = static_cast<int>(values[1]);
    return true;
}

GdkPixbuf* PixbufFor(const char* text, size_t size, GError** error) {
    int width = 0, height = 0;
    GdkPixbuf* pixbuf = ValuesLineSize(text, size, &width, &height)
                            ? gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height)
                            : nullptr;
    if (pixbuf == nullptr)
        g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                            "no values line");
    return pixbuf;
}

GdkPixbuf* Load(FILE* f, GError** error) {
    char text[4096];
    const size_t n = fread(text, 1, sizeof text, f);
    return PixbufFor(text, n, error);
}

struct Context {
    GdkPixbufModulePreparedFunc prepared;
    gpointer userData;
    char text[4096];
    size_t size;
};

gpointer BeginLoad(GdkPixbufModuleSizeFunc, GdkPixbufModulePreparedFunc prepared,
                   GdkPixbufModuleUpdatedFunc, gpointer userData, GError**) {
    Context* context = g_new0(Context, 1);
    context->prepared = prepared;
    context->userData = userData;
    return context;
}

gboolean LoadIncrement(gpointer data, const guchar* bytes, guint size, GError**) {
    Context* context = static_cast<Context*>(data);
    const size_t take = std::min<size_t>(size, sizeof context->text - context->size);
    memcpy(context->text + context->size, bytes, take);
    context->size += take;
    return TRUE;
}

gboolean StopLoad(gpointer data, GError** error) {
    Context* context = static_cast<Context*>(data);
    GdkPixbuf* pixbuf = PixbufFor(context->text, context->size, error);
    if (pixbuf != nullptr) {
        context->prepared(pixbuf, nullptr, context->userData);
        g_object_unref(pixbuf);
    }
    g_free(context);
    return pixbuf != nullptr;
}

}  // namespace

extern "C" {

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule* module);
G_MODULE_EXPORT void fill_info(GdkPixbufFormat* info);

void fill_vtable(GdkPixbufModule* module) {
    module->load = Load;
    module->begin_load = BeginLoad;
    module->load_increment = LoadIncrement;
    module->stop_load = StopLoad;
}

void fill_info(GdkPixbufFormat* info) {
    static GdkPixbufModulePattern signature[] = {
        {const_cast<char*>("/* XPM */"), nullptr, 100},
        {nullptr, nullptr, 0},
    };
    static const gchar* mimeTypes[] = {"image/x-xpixmap", nullptr};
    static const gchar* extensions[] = {"xpm", nullptr};
    info->name = const_cast<gchar*>("xpm");
    info->signature = signature;
    info->description = const_cast<gchar*>("XPM sizes only (benchmark yardstick)");
    info->mime_types = const_cast<gchar**>(mimeTypes);
    info->extensions = const_cast<gchar**>(extensions);
    info->flags = GDK_PIXBUF_FORMAT_THREADSAFE;
    info->license = const_cast<gchar*>("MIT");
}

}  // extern "C"
