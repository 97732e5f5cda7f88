// The EXIF reader and rewriter on arbitrary bytes.  The rewriter changes
// at most the two bytes of the value it reports, never the length, and a
// reader afterwards sees what was stored.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "exif.h"
#include "fuzz_check.h"

using namespace quilm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // An exact-size copy, so that any read past the end is caught.
    std::vector<unsigned char> buf(data, data + size);
    char msg[256];
    memset(msg, 0, sizeof msg);
    int before = exif_parse_orientation(buf.data(), buf.size(), msg, sizeof msg);
    check(before >= 0 && before <= 65535 && memchr(msg, 0, sizeof msg));

    // A new value from the input itself, 0 and out-of-range ones included.
    int value = size ? data[size - 1] % 12 : 1;
    for (int op = -1; op <= 6; op++) {
        int composed = exif_compose_orientation(op, before);
        check(composed >= 0 && composed <= 8);
    }
    std::vector<unsigned char> after = buf;
    size_t out_length = SIZE_MAX;
    memset(msg, 0, sizeof msg);
    int ok = exif_rewrite_orientation(after.data(), after.size(), value, &out_length, msg,
                                      sizeof msg);
    check(memchr(msg, 0, sizeof msg) != nullptr);
    size_t changed = 0;
    for (size_t i = 0; i < size; i++)
        changed += after[i] != buf[i];
    if (!ok) {
        check(changed == 0 && out_length == SIZE_MAX);
        return 0;
    }
    check(out_length == size && changed <= 2);
    memset(msg, 0, sizeof msg);
    int now = exif_parse_orientation(after.data(), after.size(), msg, sizeof msg);
    // Either there was nothing to rewrite, or the reader sees the new value.
    check(now == value || (changed == 0 && now == before));
    return 0;
}
