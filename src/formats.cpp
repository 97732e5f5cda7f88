// Format detection and the output format from a path.
#include "formats.h"

#include <string.h>

namespace quilm {

// Tells a format from a file's leading bytes or from a path's ending; the two lookups share no
// state, and only the path one takes a fallback from its caller.
int detect_format(const unsigned char *bytes, size_t length)
{
    if (length < 2)
        return FORMAT_UNKNOWN;
    if (bytes[0] == 0xFF)
        return bytes[1] == 0xD8 ? FORMAT_JPEG : FORMAT_UNKNOWN;
    // Four signature bytes settle it here; png_refusal compares all eight.
    if (length >= 8 && bytes[0] == 0x89)
        return bytes[1] == 'P' && bytes[2] == 'N' && bytes[3] == 'G'
                   ? FORMAT_PNG
                   : FORMAT_UNKNOWN;
    if (bytes[0] == 'B' && bytes[1] == 'M')
        return FORMAT_BMP;
    return FORMAT_UNKNOWN;
}

// Whether `text` spells `lower` (lower-case letters) in any letter case.
static int spells_ignoring_case(const char *text, const char *lower)
{
    for (; *text && *lower; text++, lower++) {
        unsigned char c = (unsigned char)*text;
        if (c >= 'A' && c <= 'Z')
            c = (unsigned char)(c - 'A' + 'a');
        if (c != (unsigned char)*lower)
            return 0;
    }
    // Equal only when both strings end together: "jpe" against "jpeg" leaves 0 against 'g' and
    // fails.
    return *text == *lower;
}

int format_from_path(const char *path, int default_format)
{
    static const struct {
        const char *ext;
        int format;
    } by_ext[] = {
        {"jpg", FORMAT_JPEG}, {"jpeg", FORMAT_JPEG}, {"png", FORMAT_PNG}, {"bmp", FORMAT_BMP},
    };
    // The last dot may sit in a folder name: "out.d/pic" yields "d/pic", which matches no entry
    // and so gives the default.
    const char *dot = strrchr(path, '.');
    if (!dot || !dot[1])
        return default_format;
    for (const auto &e : by_ext)
        if (spells_ignoring_case(dot + 1, e.ext))
            return e.format;
    return default_format;
}

}  // namespace quilm
