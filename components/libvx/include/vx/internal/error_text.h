// Error texts that must name values in words (thread ids in decimal, say):
// an error record keeps a pointer to text that is never freed, so each
// distinct text made here is kept for the life of the program.
#pragma once

// The text printf would make of format, kept once however often it is made;
// fallback (static text) when it cannot be stored.
const char *vx_error_text(const char *fallback, const char *format, ...) __attribute__((format(printf, 2, 3)));
