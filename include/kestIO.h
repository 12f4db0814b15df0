/* kestIO: four-dimensional nuclear-medicine images in a three-file set
 * (.kimg pixels, .khdr Analyze 7.5 header in XDR, .kinfo text), read and
 * written one plane at a time.  C99 and C++. */
#ifndef KESTIO_H
#define KESTIO_H

#include <stdio.h>
#include <rpc/rpc.h>

#if defined(__GNUC__)
#  define KEST_API __attribute__((visibility("default")))
#else
#  define KEST_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Keys of KestConsigne, each followed by its value; KEST_CONS_END ends the list. */
#define KEST_CONS_END    0
#define KEST_CONS_MODE   1   /* const char *: fopen mode, at most 3 characters */
#define KEST_CONS_TYPE   3   /* int: an image type code below */
#define KEST_CONS_DIMX   4   /* int */
#define KEST_CONS_DIMY   5   /* int */
#define KEST_CONS_PLANE  6   /* int */
#define KEST_CONS_FRAME  7   /* int */
#define KEST_CONS_SHIFT  8   /* int: right shift of KESTim_INT32_SHIFTED */
#define KEST_CONS_VOXX   9   /* double */
#define KEST_CONS_VOXY   10  /* double */
#define KEST_CONS_VOXZ   11  /* double */
#define KEST_CONS_VOXT   12  /* double */
#define KEST_CONS_CALIB  13  /* int: 0 none, 1 not stated, 2 nCi/ml, 3 Bq/cc */

/* Image type codes: the caller's element type and its relation to the stored values. */
#define KESTim_INT32_SCALED   0x10001  /* int32, linear per plane (write only) */
#define KESTim_INT32_SHIFTED  0x10002  /* int32, right shift (write only) */
#define KESTim_INT16_COMMON   0x20001  /* int16 on one scale for the image (read only) */
#define KESTim_INT16_STORED   0x20002  /* int16, the stored values */
#define KESTim_FLOAT32        0x80001  /* float, calibrated */

/* Open parameters: fourteen 32-bit words. */
typedef struct KEST_CONS {
    char  mode[4];
    int   dim_x, dim_y, planes, frames;
    float vox_x, vox_y, vox_z, vox_t;
    int   decalage;
    int   type;
    float common_scale, common_offset;
    int   calib_unit;
} KEST_CONS;

/* Analyze 7.5 header record. */
struct header_key {              /* 40 bytes */
    int   sizeof_hdr;
    char  data_type[10];
    char  db_name[18];
    int   extents;
    short session_error;
    char  regular;
    char  hkey_un0;
};

struct image_dimension {         /* 108 bytes */
    short dim[8];
    char  vox_units[4];
    char  cal_units[8];
    short unused1;
    short datatype;
    short bitpix;
    short dim_un0;
    float pixdim[8];
    float vox_offset, funused1, funused2, funused3;
    float cal_max, cal_min;
    float compressed, verified;
    int   glmax, glmin;
};

struct data_history {            /* 200 bytes */
    char  descrip[80];
    char  aux_file[24];
    char  orient;
    char  originator[10];
    char  generated[10];
    char  scannum[10];
    char  patient_id[10];
    char  exp_date[10];
    char  exp_time[10];
    char  hist_un0[3];
    int   views, vols_added, start_field, field_skip;
    int   omax, omin, smax, smin;
};

struct dsr {                     /* 348 bytes */
    struct header_key      hk;
    struct image_dimension dime;
    struct data_history    hist;
};

/* Slice information: the 184-byte head; the six arrays follow it in the same
 * block, located by byte positions from its start.  Release it with free(). */
typedef struct S_DATA {
    int           planes, frames;
    char          device[128];
    char          iso_flag;
    float         half_life, decay;
    char          time_flag;
    int           start_pos, dura_pos;
    char          minmax_flag;
    int           min_pos, max_pos;
    unsigned char calib_unit;
    int           calib_pos, offset_pos;
} S_DATA;

/* An open file set. */
typedef struct KEST {
    FILE       *img_fp, *hdr_fp, *info_fp;
    struct dsr *ana_db;
    S_DATA     *sdata;
    KEST_CONS  *consign;
} KEST;

/* Image access. */
KEST_API KEST_CONS *KestConsigne(int key, ...);  /* null, with a message, on a bad list */
KEST_API KEST  *KestOpen(const char *name, KEST_CONS *cons);  /* null on failure */
KEST_API int    KestClose(KEST *kp);  /* -1 null handle, nonzero when a file was not completed */
KEST_API int    SGiveFullHandler(const char *name, FILE **img_fp, FILE **hdr_fp, FILE **info_fp,
                                 S_DATA **sdata, struct dsr *ana_db, KEST_CONS *cons);  /* 1 on failure */
KEST_API int    machine(void);  /* 1 big-endian, 2 little-endian */

/* Header file: 1 success, 0 failure; nothing is printed. */
KEST_API int    XdrWrite(struct dsr *ana_db, FILE *fp);
KEST_API int    XdrRead(struct dsr *ana_db, FILE *fp);
KEST_API int    XdrAnalyzeDb(XDR *xdrs, struct dsr *ana_db);
KEST_API int    XdrHdrKey(XDR *xdrs, struct header_key *hk);
KEST_API int    XdrImageDimension(XDR *xdrs, struct image_dimension *dime);
KEST_API int    XdrHdrHistory(XDR *xdrs, struct data_history *hist);

/* Slice information: SDataMalloc gives 1 on failure; the accessors check nothing. */
KEST_API int    SDataMalloc(int planes, int frames, S_DATA **sdata);
KEST_API int    GetPlane(S_DATA *sd);
KEST_API void   SetPlane(S_DATA *sd, int value);
KEST_API int    GetFrame(S_DATA *sd);
KEST_API void   SetFrame(S_DATA *sd, int value);
KEST_API int    GetTimeStart(S_DATA *sd, int f);
KEST_API void   SetTimeStart(S_DATA *sd, int f, int value);
KEST_API int    GetTimeDura(S_DATA *sd, int f);
KEST_API void   SetTimeDura(S_DATA *sd, int f, int value);
KEST_API float  GetIsoHalf(S_DATA *sd);
KEST_API void   SetIsoHalf(S_DATA *sd, float value);
KEST_API float  GetIsoDecay(S_DATA *sd);
KEST_API void   SetIsoDecay(S_DATA *sd, float value);
KEST_API int    GetMinPl(S_DATA *sd, int p, int f);
KEST_API void   SetMinPl(S_DATA *sd, int p, int f, int value);
KEST_API int    GetMaxPl(S_DATA *sd, int p, int f);
KEST_API void   SetMaxPl(S_DATA *sd, int p, int f, int value);
KEST_API float  GetCalib(S_DATA *sd, int p, int f);   /* 1.0 when calib_unit is 0 */
KEST_API void   SetCalib(S_DATA *sd, int p, int f, float value);
KEST_API float  GetOffset(S_DATA *sd, int p, int f);  /* 0.0 when calib_unit is 0 */
KEST_API void   SetOffset(S_DATA *sd, int p, int f, float value);

/* Info file: the writers report nothing; FillStructSData gives 1 on a refused file. */
KEST_API int    SWAllKinfo(S_DATA *sd, FILE *fp);  /* what SWFooterKinfo gave */
KEST_API void   SWHeaderKinfo(S_DATA *sd, FILE *fp);
KEST_API void   SWTimeKinfo(S_DATA *sd, FILE *fp);
KEST_API void   SWDecayKinfo(S_DATA *sd, FILE *fp);
KEST_API void   SWQsoKinfo(S_DATA *sd, FILE *fp);
KEST_API void   SWMinMaxKinfo(S_DATA *sd, FILE *fp);
KEST_API int    SWFooterKinfo(FILE *fp);  /* bytes written, 14 when complete */
KEST_API int    FillStructSData(S_DATA *sd, FILE *fp);

/* Pixel data: KestAlloc gives null, KestWrite and KestRead 0 on failure. */
KEST_API void  *KestAlloc(KEST *kp);  /* a whole image in the caller's type; free() it */
KEST_API int    PuWrite(const void *buf, int size, int count, FILE *fp);  /* as fwrite */
KEST_API int    PuRead(void *buf, int size, int count, FILE *fp, struct dsr *ana_db);  /* as fread */
KEST_API int    KestWrite(const void *data, int p, int f, KEST *kp);  /* values written */
KEST_API int    KestRead(void *buf, int p, int f, KEST *kp);  /* values read */

/* Messages: every line the library reports goes to the installed handler, on the thread that
   hit it, instead of the error stream. The text is the line as it would have been written,
   its final line feed included. */
#define KEST_MSG_ERROR    1
#define KEST_MSG_WARNING  2
typedef void (*KestMessageHandler)(int severity, const char *message, void *context);
/* Installs handler and context process-wide and gives the previous handler; null restores the
   error stream. Called outside a handler, it returns once no other thread still runs the
   handler it replaced, so that the old context may then be released. */
KEST_API KestMessageHandler KestSetMessageHandler(KestMessageHandler handler, void *context);

#ifdef __cplusplus
}
#endif

#endif /* KESTIO_H */
