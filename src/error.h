// The error text: one line for the whole process, read through
// quilm_last_error().
#ifndef QUILM_ERROR_H
#define QUILM_ERROR_H

namespace quilm {

// Replaces the error text with the formatted message, cut to 511
// characters.
void set_err(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Empties the error text.
void clear_err();

// The error text itself, for quilm_last_error.
const char *err_text();

}  // namespace quilm

#endif
