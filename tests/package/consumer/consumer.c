/* A program built outside the source tree against the installed kestIO. */
#include <kestIO.h>

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
  KEST_CONS *cons;
  S_DATA *sd = NULL;
  int ok;
  (void)argv;
  if (argc != 2) {
    fprintf(stderr, "usage: consumer SCAN\n");
    return 2;
  }
  cons = KestConsigne(KEST_CONS_MODE, "w", KEST_CONS_TYPE, KESTim_INT16_STORED, KEST_CONS_DIMX, 4,
                      KEST_CONS_DIMY, 3, KEST_CONS_PLANE, 2, KEST_CONS_FRAME, 1, KEST_CONS_END);
  if (cons == NULL || SDataMalloc(cons->planes, cons->frames, &sd) != 0) return 1;
  SetIsoHalf(sd, 6586.2f);
  ok = GetPlane(sd) == 2 && GetFrame(sd) == 1 && GetIsoHalf(sd) == 6586.2f &&
       (machine() == 1 || machine() == 2);
  free(sd);
  if (!ok) return 1;
  puts("consumer: kestIO works");
  return 0;
}
