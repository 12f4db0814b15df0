/* The C library's own reading loop, timed: a file set opened as calibrated floats, every plane
 * read with KestRead into a whole-image buffer, closed. Prints the milliseconds of each pass,
 * one per line.
 *
 * Usage: kestread_loop SCAN PASSES fresh|reuse
 *   fresh: each pass reads into a new buffer from KestAlloc, released after it, and asks the
 *          kernel for huge pages on it as numpy does for a large array: the work of
 *          kestio.load, which returns a new array every time;
 *   reuse: one buffer for all passes: the library and the file system alone. */
#define _DEFAULT_SOURCE
#include "kestIO.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static void want_huge_pages(void *block, size_t bytes) {
  const uintptr_t page = 4096, start = ((uintptr_t)block + page - 1) & ~(page - 1);
  const uintptr_t end = ((uintptr_t)block + bytes) & ~(page - 1);
  if (end > start) (void)madvise((void *)start, end - start, MADV_HUGEPAGE);
}

static float *image; /* the reused buffer, or the pass's own */

/* One pass; 0 on success. */
static int load(const char *name, int fresh) {
  KEST_CONS *cons = KestConsigne(KEST_CONS_MODE, "r", KEST_CONS_TYPE, KESTim_FLOAT32,
                                 KEST_CONS_END);
  KEST *kp = cons != NULL ? KestOpen(name, cons) : NULL;
  int planes, frames, values, p, f, failed = 0;
  size_t bytes;
  if (kp == NULL) return 1;
  values = kp->ana_db->dime.dim[1] * kp->ana_db->dime.dim[2];
  planes = kp->ana_db->dime.dim[3];
  frames = kp->ana_db->dime.dim[4];
  bytes = sizeof(float) * (size_t)values * (size_t)planes * (size_t)frames;
  if (image == NULL) {
    image = KestAlloc(kp);
    if (image != NULL && fresh) want_huge_pages(image, bytes);
  }
  for (f = 0; image != NULL && f < frames; ++f) {
    for (p = 0; p < planes; ++p) {
      float *plane = image + (size_t)values * ((size_t)f * planes + p);
      if (KestRead(plane, p, f, kp) != values) failed = 1;
    }
  }
  KestClose(kp);
  if (image == NULL) return 1;
  if (fresh) {
    free(image);
    image = NULL;
  }
  return failed;
}

int main(int argc, char **argv) {
  int pass, passes, fresh;
  if (argc != 4 || (passes = atoi(argv[2])) <= 0 ||
      (strcmp(argv[3], "fresh") != 0 && strcmp(argv[3], "reuse") != 0)) {
    fprintf(stderr, "usage: %s SCAN PASSES fresh|reuse\n", argv[0]);
    return 2;
  }
  fresh = strcmp(argv[3], "fresh") == 0;
  for (pass = 0; pass < passes; ++pass) {
    const double start = now_ms();
    if (load(argv[1], fresh) != 0) {
      fprintf(stderr, "%s: cannot read\n", argv[1]);
      return 1;
    }
    printf("%.3f\n", now_ms() - start);
  }
  free(image);
  return 0;
}
