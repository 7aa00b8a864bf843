/* The public header must be usable from C. */
#include "kordavex.h"

int kordavex_header_is_c(void) {
    CountTriple c = {{0, 0, 0}};
    return c.c[0];
}
