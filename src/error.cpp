// The error text.
#include "error.h"

#include <stdarg.h>
#include <stdio.h>

namespace quilm {

// Keeps the message in one static buffer, empty at start; err_text's pointer stays valid while
// later calls overwrite the text.
static char s_err[512];

void set_err(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(s_err, sizeof s_err, fmt, ap);
    va_end(ap);
}

void clear_err()
{
    s_err[0] = 0;
}

const char *err_text()
{
    return s_err;
}

}  // namespace quilm
