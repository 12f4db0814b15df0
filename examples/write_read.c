/* A synthetic dynamic PET study written as floats and read back twice.
 *
 * The phantom is a body with a soft edge, a vessel along the axis carrying the blood curve,
 * and an organ taking up tracer from it, over 24 frames of 128 x 128 x 47 voxels, in Bq/cc and
 * with the physical decay of fluorine-18 in it. The study is written plane by plane as
 * calibrated floats, closed, then opened again twice: as calibrated floats, and as 16-bit
 * values on one scale for the whole image. Every value read is checked against the value
 * written and the quantisation bound of its reading; the program fails if one exceeds it.
 *
 * Usage: write_read [base name]   (default "scan": scan.kimg, scan.khdr, scan.kinfo) */
#include "kestIO.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define DIM_X 128
#define DIM_Y 128
#define PLANES 47
#define FRAMES 24
#define VOXELS (DIM_X * DIM_Y)
#define VOX_XY 2.0   /* mm */
#define VOX_Z 3.375  /* mm */
#define CALIB_BQ_CC 3
#define HALF_LIFE 6586.2 /* s, fluorine-18 */

/* Frame schedule: 6 x 10 s, 6 x 30 s, 4 x 60 s, 4 x 300 s, 4 x 600 s. */
static const int frame_counts[] = {6, 6, 4, 4, 4};
static const int frame_seconds[] = {10, 30, 60, 300, 600};

static int start_ms[FRAMES], duration_ms[FRAMES];

static void make_schedule(void) {
  int f = 0, t = 0;
  size_t group;
  for (group = 0; group < sizeof frame_counts / sizeof frame_counts[0]; ++group) {
    int k;
    for (k = 0; k < frame_counts[group]; ++k, ++f) {
      start_ms[f] = t;
      duration_ms[f] = 1000 * frame_seconds[group];
      t += duration_ms[f];
    }
  }
}

/* Tracer concentrations in Bq/cc at t seconds after injection, before decay. */
static double blood(double t) { return 60000.0 * (exp(-t / 240.0) - exp(-t / 12.0)) + 1500.0; }
static double organ(double t) { return 22000.0 * (1.0 - exp(-t / 400.0)); }
static double tissue(double t) { return 3000.0 * (1.0 - exp(-t / 150.0)) + 0.1 * blood(t); }

/* Frame means of the three curves, decayed: sampled at the frame's midpoint. */
static double level_blood[FRAMES], level_organ[FRAMES], level_tissue[FRAMES];

static void make_levels(void) {
  int f;
  for (f = 0; f < FRAMES; ++f) {
    const double mid = (start_ms[f] + duration_ms[f] / 2.0) / 1000.0;
    const double decay = exp(-log(2.0) * mid / HALF_LIFE);
    level_blood[f] = blood(mid) * decay;
    level_organ[f] = organ(mid) * decay;
    level_tissue[f] = tissue(mid) * decay;
  }
}

/* A smooth step from 1 inside to 0 outside, about a voxel wide, r being 1 on the boundary. */
static double inside(double r, double width) { return 1.0 / (1.0 + exp((r - 1.0) / width)); }

/* The three fractions of each voxel of plane p, vessel, organ and the rest of the body, each
 * weighted by the body's outline. */
static float vessel_part[PLANES][VOXELS], organ_part[PLANES][VOXELS], tissue_part[PLANES][VOXELS];

static void make_phantom(int p) {
  const double z = (p - (PLANES - 1) / 2.0) * VOX_Z;
  int x, y;
  for (y = 0; y < DIM_Y; ++y) {
    for (x = 0; x < DIM_X; ++x) {
      const double px = (x - (DIM_X - 1) / 2.0) * VOX_XY, py = (y - (DIM_Y - 1) / 2.0) * VOX_XY;
      const double rb = sqrt(px * px / (110.0 * 110.0) + py * py / (85.0 * 85.0) +
                             z * z / (90.0 * 90.0));
      const double rv = sqrt((px + 30.0) * (px + 30.0) + (py - 10.0) * (py - 10.0)) / 9.0;
      const double ro = sqrt((px - 35.0) * (px - 35.0) / (40.0 * 40.0) +
                             (py + 15.0) * (py + 15.0) / (28.0 * 28.0) +
                             (z - 10.0) * (z - 10.0) / (45.0 * 45.0));
      const double body = inside(rb, 0.02), vessel = inside(rv, 0.1);
      const double organ = inside(ro, 0.05) * (1.0 - vessel);
      const int i = x + DIM_X * y;
      vessel_part[p][i] = (float)(body * vessel);
      organ_part[p][i] = (float)(body * organ);
      tissue_part[p][i] = (float)(body * (1.0 - vessel - organ));
    }
  }
}

/* The activity of plane p in frame f as written. */
static void study_plane(int p, int f, float *plane) {
  int i;
  for (i = 0; i < VOXELS; ++i) {
    plane[i] = (float)(vessel_part[p][i] * level_blood[f] + organ_part[p][i] * level_organ[f] +
                       tissue_part[p][i] * level_tissue[f]);
  }
}

static long file_size(const char *name) {
  long size = -1;
  FILE *fp = fopen(name, "rb");
  if (fp != NULL) {
    if (fseek(fp, 0, SEEK_END) == 0) size = ftell(fp);
    fclose(fp);
  }
  return size;
}

static int fail(const char *what) {
  fprintf(stderr, "write_read: %s\n", what);
  return 1;
}

/* Worst error of one reading, as a fraction of the bound that applies to each value. */
struct check {
  double worst_error; /* Bq/cc */
  double worst_ratio; /* error / bound */
  double sum[FRAMES]; /* for the frame means */
};

static void account(struct check *c, int f, double written, double read, double bound) {
  const double error = fabs(read - written);
  c->sum[f] += read;
  if (error > c->worst_error) c->worst_error = error;
  if (error / bound > c->worst_ratio) c->worst_ratio = error / bound;
}

static int write_study(const char *base, double written_sum[FRAMES]) {
  static float plane[VOXELS];
  KEST *kp;
  int f, p;
  KEST_CONS *cons = KestConsigne(KEST_CONS_MODE, "w", KEST_CONS_TYPE, KESTim_FLOAT32,
                                 KEST_CONS_DIMX, DIM_X, KEST_CONS_DIMY, DIM_Y, KEST_CONS_PLANE,
                                 PLANES, KEST_CONS_FRAME, FRAMES, KEST_CONS_VOXX, VOX_XY,
                                 KEST_CONS_VOXY, VOX_XY, KEST_CONS_VOXZ, VOX_Z, KEST_CONS_CALIB,
                                 CALIB_BQ_CC, KEST_CONS_END);
  if (cons == NULL || (kp = KestOpen(base, cons)) == NULL) return fail("cannot create the file set");
  strcpy(kp->sdata->device, "synthetic PET");
  for (f = 0; f < FRAMES; ++f) {
    SetTimeStart(kp->sdata, f, start_ms[f]);
    SetTimeDura(kp->sdata, f, duration_ms[f]);
  }
  SetIsoHalf(kp->sdata, (float)HALF_LIFE);
  /* The fraction of the activity left at the end of the study. */
  SetIsoDecay(kp->sdata, (float)exp(-log(2.0) * (start_ms[FRAMES - 1] + duration_ms[FRAMES - 1]) /
                                    1000.0 / HALF_LIFE));
  for (f = 0; f < FRAMES; ++f) {
    written_sum[f] = 0.0;
    for (p = 0; p < PLANES; ++p) {
      int i;
      study_plane(p, f, plane);
      for (i = 0; i < VOXELS; ++i) written_sum[f] += plane[i];
      if (KestWrite(plane, p, f, kp) != VOXELS) {
        KestClose(kp);
        return fail("a plane was not written");
      }
    }
  }
  if (KestClose(kp) != 0) return fail("the file set was not completed");
  return 0;
}

/* The quantisation bound of a value written as `written` into a plane of factor `step` and read
 * back with a further quantisation of `extra` (0 for floats, the common step for 16 bits).
 * Writing divides by the factor and truncates toward zero: one step. The info file keeps each
 * factor to six significant digits: up to 5e-6 of the value more. 2^-8 of a step covers the
 * float roundings on the way. */
static double bound(double written, double step, double extra) {
  return (step + extra) * (1.0 + 1.0 / 256) + fabs(written) * 6e-6;
}

/* Reads every plane back as calibrated floats. */
static int read_floats(const char *base, struct check *c) {
  static float written[VOXELS], read[VOXELS];
  KEST *kp;
  int f, p, i;
  KEST_CONS *cons = KestConsigne(KEST_CONS_MODE, "r", KEST_CONS_TYPE, KESTim_FLOAT32,
                                 KEST_CONS_END);
  if (cons == NULL || (kp = KestOpen(base, cons)) == NULL) return fail("cannot open for floats");
  /* The study's description comes back from the info file. */
  for (f = 0; f < FRAMES; ++f) {
    if (GetTimeStart(kp->sdata, f) != start_ms[f] || GetTimeDura(kp->sdata, f) != duration_ms[f]) {
      KestClose(kp);
      return fail("the frame timing read back differs");
    }
  }
  printf("read back: device \"%s\", half-life %.1f s, decay %.6f, frame timing as written\n",
         kp->sdata->device, GetIsoHalf(kp->sdata), GetIsoDecay(kp->sdata));
  for (f = 0; f < FRAMES; ++f) {
    for (p = 0; p < PLANES; ++p) {
      const double step = GetCalib(kp->sdata, p, f);
      if (KestRead(read, p, f, kp) != VOXELS) {
        KestClose(kp);
        return fail("a plane was not read as floats");
      }
      study_plane(p, f, written);
      for (i = 0; i < VOXELS; ++i) account(c, f, written[i], read[i], bound(written[i], step, 0.0));
    }
  }
  KestClose(kp);
  return 0;
}

/* Reads every plane back on the common scale, where the plane's own quantisation is followed
 * by a second one, by one common step. */
static int read_common(const char *base, struct check *c, double *scale) {
  static float written[VOXELS];
  static short read[VOXELS];
  KEST *kp;
  int f, p, i;
  KEST_CONS *cons = KestConsigne(KEST_CONS_MODE, "r", KEST_CONS_TYPE, KESTim_INT16_COMMON,
                                 KEST_CONS_END);
  if (cons == NULL || (kp = KestOpen(base, cons)) == NULL) return fail("cannot open for 16 bits");
  *scale = kp->consign->common_scale;
  for (f = 0; f < FRAMES; ++f) {
    for (p = 0; p < PLANES; ++p) {
      const double step = GetCalib(kp->sdata, p, f); /* the plane's own until it is read */
      if (KestRead(read, p, f, kp) != VOXELS) {
        KestClose(kp);
        return fail("a plane was not read on the common scale");
      }
      study_plane(p, f, written);
      for (i = 0; i < VOXELS; ++i) {
        const double real = read[i] * *scale + kp->consign->common_offset;
        account(c, f, written[i], real, bound(written[i], step, *scale));
      }
    }
  }
  KestClose(kp);
  return 0;
}

int main(int argc, char **argv) {
  const char *base = argc > 1 ? argv[1] : "scan";
  static double written_sum[FRAMES];
  static struct check floats, common;
  const char *ext[] = {"kimg", "khdr", "kinfo"};
  char name[4096];
  double scale = 0.0;
  int f, k;

  if (strlen(base) + 7 > sizeof name) return fail("base name too long");
  make_schedule();
  make_levels();
  for (k = 0; k < PLANES; ++k) make_phantom(k);

  printf("synthetic dynamic PET study: %d frames of %d x %d x %d voxels (%.3f x %.3f x %.3f mm), "
         "Bq/cc, half-life %.1f s\n",
         FRAMES, DIM_X, DIM_Y, PLANES, VOX_XY, VOX_XY, VOX_Z, HALF_LIFE);
  if (write_study(base, written_sum) != 0 || read_floats(base, &floats) != 0 ||
      read_common(base, &common, &scale) != 0) {
    return 1;
  }

  printf("\n frame  start (s)  duration (s)   mean written   mean read as float   mean read on"
         " common scale  (Bq/cc)\n");
  for (f = 0; f < FRAMES; ++f) {
    const double n = (double)VOXELS * PLANES;
    printf("  %3d   %8.1f   %9.1f     %12.3f   %18.3f   %26.3f\n", f + 1, start_ms[f] / 1000.0,
           duration_ms[f] / 1000.0, written_sum[f] / n, floats.sum[f] / n, common.sum[f] / n);
  }
  printf("(each stored value is truncated toward zero, so the means read lie up to half a step"
         " below)\n");
  printf("\nmaximum error read as float       : %10.4f Bq/cc, %.3f of its bound (one plane step)\n",
         floats.worst_error, floats.worst_ratio);
  printf("maximum error read on common scale: %10.4f Bq/cc, %.3f of its bound (one plane step "
         "and one common step of %.4f Bq/cc)\n",
         common.worst_error, common.worst_ratio, scale);
  printf("\nfiles:\n");
  for (k = 0; k < 3; ++k) {
    sprintf(name, "%s.%s", base, ext[k]);
    printf("  %-40s %10ld bytes\n", name, file_size(name));
  }
  if (floats.worst_ratio > 1.0 || common.worst_ratio > 1.0) {
    printf("\nFAILED: an error exceeds its quantisation bound\n");
    return 1;
  }
  printf("\nOK: every value read lies within its quantisation bound\n");
  return 0;
}
