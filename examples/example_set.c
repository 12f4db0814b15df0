/* The small file set the README's examples of the kestio tool show: 6 planes of 16 x 16
 * pixels in 3 frames of one minute, written from floats, calibration unit Bq/cc.
 *
 * Every plane holds one round peak at its centre, exp(-r^2 / 15) times a height that grows
 * towards the middle plane (3) and from frame to frame: 2000 Bq/cc at plane 3 of frame 0.
 *
 * Usage: example_set [base name]   (default "scan": scan.kimg, scan.khdr, scan.kinfo) */
#include "kestIO.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define SIDE 16
#define PLANES 6
#define FRAMES 3
#define MINUTE_MS 60000

static double height(int p, int f) { return 2000.0 * (1.0 - 0.3 * abs(p - 3)) * (1.0 + 0.3 * f); }

int main(int argc, char **argv) {
  const char *base = argc > 1 ? argv[1] : "scan";
  KEST_CONS *cons = KestConsigne(KEST_CONS_MODE, "w", KEST_CONS_TYPE, KESTim_FLOAT32,
                                 KEST_CONS_DIMX, SIDE, KEST_CONS_DIMY, SIDE, KEST_CONS_PLANE,
                                 PLANES, KEST_CONS_FRAME, FRAMES, KEST_CONS_VOXX, 2.0,
                                 KEST_CONS_VOXY, 2.0, KEST_CONS_VOXZ, 3.375, KEST_CONS_CALIB, 3,
                                 KEST_CONS_END);
  KEST *kp = cons != NULL ? KestOpen(base, cons) : NULL;
  float plane[SIDE * SIDE];
  int p, f, i;
  if (kp == NULL) return 1;
  strcpy(kp->sdata->device, "scanner1");
  SetIsoHalf(kp->sdata, 6586.2f);
  SetIsoDecay(kp->sdata, 0.82f);
  for (f = 0; f < FRAMES; ++f) {
    SetTimeStart(kp->sdata, f, f * MINUTE_MS);
    SetTimeDura(kp->sdata, f, MINUTE_MS);
    for (p = 0; p < PLANES; ++p) {
      for (i = 0; i < SIDE * SIDE; ++i) {
        const int dx = i % SIDE - SIDE / 2, dy = i / SIDE - SIDE / 2;
        plane[i] = (float)(height(p, f) * exp(-(dx * dx + dy * dy) / 15.0));
      }
      if (KestWrite(plane, p, f, kp) != SIDE * SIDE) {
        (void)KestClose(kp);
        return 1;
      }
    }
  }
  if (KestClose(kp) != 0) return 1;
  printf("%s.kimg, %s.khdr, %s.kinfo: %d x %d pixels, %d planes, %d frames\n", base, base, base,
         SIDE, SIDE, PLANES, FRAMES);
  return 0;
}
