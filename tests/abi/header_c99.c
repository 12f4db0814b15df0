/* The public header as a C99 application sees it: it compiles alone and the records keep
 * their sizes and field places. */
#include "kestIO.h"

#include <stddef.h>
#include <stdlib.h>

/* C99 has no static assertion, so a false condition gives the array type a size of -1, which the
   compiler must reject. The name only labels the check in the diagnostic. */
#define KEST_CHECK(name, cond) typedef char name[(cond) ? 1 : -1]

KEST_CHECK(cons_size, sizeof(KEST_CONS) == 56);
/* The three parts follow each other without padding: 40 + 108 + 200 = 348, which also puts dime at
   40 and hist at 148. */
KEST_CHECK(dsr_size, sizeof(struct dsr) == 348);
KEST_CHECK(hk_size, sizeof(struct header_key) == 40);
KEST_CHECK(dime_size, sizeof(struct image_dimension) == 108);
KEST_CHECK(hist_size, sizeof(struct data_history) == 200);
KEST_CHECK(sdata_size, sizeof(S_DATA) == 184);
KEST_CHECK(cons_type, offsetof(KEST_CONS, type) == 40);
KEST_CHECK(cons_calib, offsetof(KEST_CONS, calib_unit) == 52);
KEST_CHECK(dsr_dime, offsetof(struct dsr, dime) == 40);
KEST_CHECK(dsr_hist, offsetof(struct dsr, hist) == 148);
KEST_CHECK(dime_bitpix, offsetof(struct image_dimension, bitpix) == 32);
KEST_CHECK(dime_verified, offsetof(struct image_dimension, verified) == 96);
KEST_CHECK(hist_views, offsetof(struct data_history, views) == 168);
KEST_CHECK(sdata_iso, offsetof(S_DATA, iso_flag) == 136);
KEST_CHECK(sdata_calib_unit, offsetof(S_DATA, calib_unit) == 172);
KEST_CHECK(sdata_offset_pos, offsetof(S_DATA, offset_pos) == 180);
/* Counted in pointers, not bytes, so the check holds whatever the platform's pointer width. */
KEST_CHECK(kest_consign, offsetof(KEST, consign) == 5 * sizeof(void *));

#if KESTim_FLOAT32 != 0x80001 || KEST_CONS_CALIB != 13
#  error "type codes and keys are usable in #if"
#endif

int main(void) {
  S_DATA *sd = NULL;
  /* If the first call gives a record, SDataMalloc is skipped and sd stays NULL, which free
     accepts. */
  int status = KestConsigne(KEST_CONS_END) == NULL || SDataMalloc(1, 1, &sd) != 0;
  free(sd);
  return status;
}
