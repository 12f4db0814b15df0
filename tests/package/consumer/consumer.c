/* A program built outside the source tree against the installed kestIO: it writes a small
 * file set and reads it back. */
#include <kestIO.h>

#include <stdio.h>
#include <string.h>

#define VALUES 12 /* 4 x 3 pixels */

int main(int argc, char **argv) {
  /* The second plane includes -32768 and 32767, both ends of a 16-bit short, so a clamp or a
     rescale on the way would show. */
  static const short planes[2][VALUES] = {{-5, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 300},
                                          {7, 7, 7, 7, -32768, 32767, 0, 0, 1, 1, 2, 2}};
  short back[VALUES];
  KEST *kp;
  int p;
  if (argc != 2) {
    fprintf(stderr, "usage: consumer SCAN\n");
    return 2;
  }
  kp = KestOpen(argv[1], KestConsigne(KEST_CONS_MODE, "w", KEST_CONS_TYPE, KESTim_INT16_STORED,
                                      KEST_CONS_DIMX, 4, KEST_CONS_DIMY, 3, KEST_CONS_PLANE, 2,
                                      KEST_CONS_FRAME, 1, KEST_CONS_END));
  if (kp == NULL) return 1;
  for (p = 0; p < 2; ++p) {
    if (KestWrite(planes[p], p, 0, kp) != VALUES) return 1;
  }
  /* The close has to come before the read-open: the files stay empty until then. */
  KestClose(kp);

  /* No dimensions are given, since a read-open takes them from the header just written. */
  kp = KestOpen(argv[1], KestConsigne(KEST_CONS_MODE, "r", KEST_CONS_TYPE, KESTim_INT16_STORED,
                                      KEST_CONS_END));
  if (kp == NULL) return 1;
  for (p = 0; p < 2; ++p) {
    /* The count is tested first, so back is compared only after a full plane of 12 values was
       delivered. */
    if (KestRead(back, p, 0, kp) != VALUES || memcmp(back, planes[p], sizeof back) != 0) {
      KestClose(kp);
      return 1;
    }
  }
  KestClose(kp);
  puts("consumer: wrote and read back 2 planes");
  return 0;
}
