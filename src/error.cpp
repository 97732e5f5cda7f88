// The error text and the three housekeeping exports.
#include "error.h"

#include <stdarg.h>
#include <stdio.h>

#include "quilm.h"

namespace quilm {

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

}  // namespace quilm

extern "C" int quilm_init(void)
{
    quilm::clear_err();
    return 1;
}

extern "C" void quilm_cleanup(void)
{
    quilm::clear_err();
}

extern "C" const char *quilm_last_error(void)
{
    return quilm::s_err;
}
