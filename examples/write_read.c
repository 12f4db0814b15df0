/* A first look at the library: open parameters and a slice-information record. */
#include "kestIO.h"

#include <stdio.h>
#include <stdlib.h>

int main(void) {
  KEST_CONS *cons = KestConsigne(KEST_CONS_MODE, "w", KEST_CONS_TYPE, KESTim_FLOAT32,
                                 KEST_CONS_DIMX, 128, KEST_CONS_DIMY, 128, KEST_CONS_PLANE, 47,
                                 KEST_CONS_FRAME, 24, KEST_CONS_VOXX, 2.0, KEST_CONS_VOXY, 2.0,
                                 KEST_CONS_VOXZ, 3.375, KEST_CONS_CALIB, 3, KEST_CONS_END);
  S_DATA *sd = NULL;
  if (cons == NULL || SDataMalloc(cons->planes, cons->frames, &sd) != 0) return 1;
  SetIsoHalf(sd, 6586.2f);
  printf("image %d x %d x %d planes x %d frames, voxel %.3f x %.3f x %.3f mm\n", cons->dim_x,
         cons->dim_y, cons->planes, cons->frames, cons->vox_x, cons->vox_y, cons->vox_z);
  printf("slice record of %d planes x %d frames, half-life %.1f s\n", GetPlane(sd), GetFrame(sd),
         GetIsoHalf(sd));
  free(sd);
  return 0;
}
