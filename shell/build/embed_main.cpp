// Turns the web client's build output into the compiled asset store, and the
// window icon PNG into raw RGBA pixels, as C++ sources.
//
//   tavro-embed assets <dist dir> <output.cpp> <namespace> <function>
//   tavro-embed icon <icon.png> <output.cpp> <namespace> <function>

#include <cstdio>
#include <cstring>
#include <exception>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <stdexcept>
#include <string>
#include <vector>

#include "embed_assets.hpp"

namespace {

// Needs 8-bit RGBA input, which decodePng checks before the first call; the scaled copies keep
// that format. The result owns its pixels, so the caller may release the pixbuf afterwards.
tavro::embed::RgbaImage imageOf(GdkPixbuf* rgba)
{
    tavro::embed::RgbaImage image;
    image.width = gdk_pixbuf_get_width(rgba);
    image.height = gdk_pixbuf_get_height(rgba);
    auto rowstride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(rgba));
    const guint8* pixels = gdk_pixbuf_read_pixels(rgba);
    auto rowBytes = static_cast<std::size_t>(image.width) * 4;
    image.rgba.resize(rowBytes * static_cast<std::size_t>(image.height));
    // Rows are copied one by one because the pixbuf's rowstride may exceed width * 4, while the
    // result is tightly packed. A 48 by 48 image gives 192 bytes per row and 9216 in total.
    for (int row = 0; row < image.height; ++row)
        std::memcpy(image.rgba.data() + static_cast<std::size_t>(row) * rowBytes,
                    pixels + static_cast<std::size_t>(row) * rowstride, rowBytes);
    return image;
}

// The sizes desktops show window icons at. Scaling them well takes tens of
// milliseconds, which the program would otherwise spend before its window shows.
constexpr int kCopySizes[] = {16, 32, 48, 64, 128, 256};

struct DecodedIcon {
    tavro::embed::RgbaImage image;
    std::vector<tavro::embed::RgbaImage> copies;
};

DecodedIcon decodePng(const char* path)
{
    GError* error = nullptr;
    GdkPixbuf* loaded = gdk_pixbuf_new_from_file(path, &error);
    if (!loaded) {
        // The text is copied first, since g_clear_error frees the message it points into.
        std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        throw std::runtime_error(std::string("cannot decode ") + path + ": " + message);
    }
    // FALSE means that no colour is turned transparent; pixels without alpha become opaque. The
    // call returns a new pixbuf even if alpha was already there, so the loaded one can be released
    // at once.
    GdkPixbuf* rgba = gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
    g_object_unref(loaded);
    if (!rgba || gdk_pixbuf_get_bits_per_sample(rgba) != 8 || gdk_pixbuf_get_n_channels(rgba) != 4) {
        if (rgba)
            g_object_unref(rgba);
        throw std::runtime_error(std::string("cannot convert ") + path + " to 8-bit RGBA");
    }

    DecodedIcon icon{imageOf(rgba), {}};
    for (int size : kCopySizes) {
        // Only sizes below both sides are made, so nothing is scaled up or duplicated: a 256 by
        // 256 icon gets copies from 16 to 128, a 512 by 512 one gets all six.
        if (size >= icon.image.width || size >= icon.image.height)
            continue;
        GdkPixbuf* copy = gdk_pixbuf_scale_simple(rgba, size, size, GDK_INTERP_HYPER);
        if (!copy) {
            g_object_unref(rgba);
            throw std::runtime_error(std::string("cannot scale ") + path);
        }
        icon.copies.push_back(imageOf(copy));
        g_object_unref(copy);
    }
    g_object_unref(rgba);
    return icon;
}

} // namespace

// Exits with 2 on a wrong argument count, 1 on any reported exception and 0 on success.
int main(int argc, char** argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: tavro-embed assets|icon <input> <output.cpp> <namespace> <function>\n");
        return 2;
    }
    std::string mode = argv[1];
    try {
        std::string source;
        if (mode == "assets")
            source = tavro::embed::assetStoreSource(tavro::embed::collectAssetTables(argv[2]), argv[4], argv[5]);
        else if (mode == "icon")
        {
            auto icon = decodePng(argv[2]);
            source = tavro::embed::windowIconSource(icon.image, icon.copies, argv[4], argv[5]);
        }
        else
            throw std::runtime_error("unknown mode " + mode);
        // Reached only once the whole source text exists, so a failed read or decode leaves an
        // earlier output file as it was.
        tavro::embed::writeFileIfChanged(argv[3], source);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tavro-embed: %s\n", error.what());
        return 1;
    }
    return 0;
}
