// Names as they are shown: a file name may hold any byte but '/' and NUL,
// and one with ESC or BEL in it would drive the terminal it is printed
// on.  Escaped, every name reads back unambiguously.
#include <stdio.h>

#include "cli.h"

// The length of the UTF-8 sequence that starts s[at], or 0 when it is no
// valid one or encodes a C1 control character (U+0080..U+009F), which
// some terminals obey as they do ESC.
static size_t utf8_length(const std::string &s, size_t at)
{
    const unsigned char c = (unsigned char)s[at];
    const size_t n = c >= 0xC2 && c <= 0xDF   ? 2
                     : c >= 0xE0 && c <= 0xEF ? 3
                     : c >= 0xF0 && c <= 0xF4 ? 4
                                              : 0;
    if (!n || at + n > s.size())
        return 0;
    unsigned long cp = c & (0x7F >> n);
    for (size_t k = 1; k < n; k++) {
        const unsigned char d = (unsigned char)s[at + k];
        if ((d & 0xC0) != 0x80)
            return 0;
        cp = cp << 6 | (d & 0x3F);
    }
    // Overlong forms, surrogates, beyond U+10FFFF, and C1 controls.
    static const unsigned long least[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF || cp <= 0x9F)
        return 0;
    return n;
}

std::string shown(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = (unsigned char)text[i];
        if (c >= 0x20 && c < 0x7F) {
            if (c == '\\')
                out += '\\';
            out += (char)c;
            i++;
            continue;
        }
        size_t n = c >= 0x80 ? utf8_length(text, i) : 0;
        if (n) {
            out.append(text, i, n);
            i += n;
            continue;
        }
        char esc[5];
        if (c == '\n' || c == '\t' || c == '\r')
            snprintf(esc, sizeof esc, "\\%c", c == '\n' ? 'n' : c == '\t' ? 't' : 'r');
        else
            snprintf(esc, sizeof esc, "\\x%02x", c);
        out += esc;
        i++;
    }
    return out;
}

void say(const std::string &text)
{
    fprintf(stderr, "quilm: %s\n", shown(text).c_str());
}
