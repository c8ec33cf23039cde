/*
 * Whether a request's Accept-Encoding value lets the answer be gzip.
 */
#ifndef ZEL_ACCEPT_ENCODING_H
#define ZEL_ACCEPT_ENCODING_H

#include <stddef.h>

/* value[0, len) is the header's value (without the name). True when gzip
 * (or x-gzip, or "*" where gzip is not named) has a weight above 0 that is
 * not below the weight given to identity by name. False for a value that
 * does not follow the header's grammar: such a client is answered plain. */
bool http_accepts_gzip(const char *value, size_t len);

#endif /* ZEL_ACCEPT_ENCODING_H */
