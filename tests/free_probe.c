/* Test helper, preloaded into a Python subprocess run with PYTHONMALLOC=malloc: every block
 * handed to free() is searched for an armed 16-byte pattern before it is released. */
#define _GNU_SOURCE
#include <malloc.h>
#include <string.h>

extern void __libc_free(void* ptr);

static unsigned char pattern[16];
static int armed;
static long hits;

void probe_arm(const unsigned char* bytes) {
    memcpy(pattern, bytes, sizeof pattern);
    armed = 1;
    hits = 0;
}

long probe_hits(void) { return hits; }

void free(void* ptr) {
    if (ptr != NULL && armed && memmem(ptr, malloc_usable_size(ptr), pattern, sizeof pattern) != NULL) hits++;
    __libc_free(ptr);
}
