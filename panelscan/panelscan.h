/* Grey-board identification: the result record DataContainer that libpanelscan shares with the
 * grey-board capture in zqcamd, and the library's C entry points. The library owns nothing beyond
 * one call: the caller owns the pixels and the records. Usable from C and C++. */
#ifndef PANELSCAN_H
#define PANELSCAN_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(PANELSCAN_BUILDING)
#define PANELSCAN_API __attribute__((visibility("default")))
#else
#define PANELSCAN_API
#endif

enum {
    PANELSCAN_SN_SIZE = 50,    /* sn buffer, NUL included: a serial has at most 49 characters */
    PANELSCAN_MAX_VALUES = 50, /* reflectance values kept from one code */
    PANELSCAN_CONTAINERS = 50, /* records in the caller's array; only the first is written */
};

/* Return codes of indentify_process. */
enum {
    PANELSCAN_FOUND = 1,            /* board located, or a code that is not a grey-board code */
    PANELSCAN_NO_CODE = 100,        /* no readable QR code (also: a frame that cannot be read) */
    PANELSCAN_CENTER_OUTSIDE = 101, /* the grey area's centre lies outside the frame */
    PANELSCAN_CORNER_OUTSIDE = 102, /* a corner of the grey area lies outside the frame */
};

typedef struct Coordinate {
    float x; /* pixels, frame column */
    float y; /* pixels, frame row */
} Coordinate;

/* One identification result. 360 bytes; the layout is shared with zqcamd and must not move. */
typedef struct DataContainer {
    int gray_type;                    /* 1: the code carries values ("new" board); 0: serial only */
    char sn[PANELSCAN_SN_SIZE];       /* first token of the code text, NUL-terminated */
    int sn_length;                    /* strlen(sn) */
    int values[PANELSCAN_MAX_VALUES]; /* values as printed on the board; the camera takes value / 100 */
    int values_count;                 /* number of entries of values in use */
    Coordinate qrcode_corners[4];     /* code corners as zbar reports them: TL, BL, BR, TR of the code */
    double rotate;                    /* slope of the code's upper edge, degrees, about -45 to 45 */
    Coordinate qrcode_center;         /* pixels */
    Coordinate grayboard_center;      /* centre of the uniform grey area, pixels */
    Coordinate vertices[4];           /* grey-area corners: TL, TR, BR, BL once the code is levelled */
    int err_code;                     /* the caller's; the library never writes it */
} DataContainer;

#ifdef __cplusplus
static_assert(sizeof(Coordinate) == 8, "Coordinate layout");
static_assert(offsetof(DataContainer, gray_type) == 0, "DataContainer layout");
static_assert(offsetof(DataContainer, sn) == 4, "DataContainer layout");
static_assert(offsetof(DataContainer, sn_length) == 56, "DataContainer layout");
static_assert(offsetof(DataContainer, values) == 60, "DataContainer layout");
static_assert(offsetof(DataContainer, values_count) == 260, "DataContainer layout");
static_assert(offsetof(DataContainer, qrcode_corners) == 264, "DataContainer layout");
static_assert(offsetof(DataContainer, rotate) == 296, "DataContainer layout");
static_assert(offsetof(DataContainer, qrcode_center) == 304, "DataContainer layout");
static_assert(offsetof(DataContainer, grayboard_center) == 312, "DataContainer layout");
static_assert(offsetof(DataContainer, vertices) == 320, "DataContainer layout");
static_assert(offsetof(DataContainer, err_code) == 352, "DataContainer layout");
static_assert(sizeof(DataContainer) == 360, "DataContainer layout");
#else
_Static_assert(offsetof(DataContainer, rotate) == 296, "DataContainer layout");
_Static_assert(offsetof(DataContainer, err_code) == 352, "DataContainer layout");
_Static_assert(sizeof(DataContainer) == 360, "DataContainer layout");
#endif

/* Finds the grey board in one raw band frame: rows x cols unsigned 16-bit pixels, row-major,
 * no gaps. Writes containers[0] (never its err_code) and returns one of the PANELSCAN_ codes
 * above; with PANELSCAN_NO_CODE the records are not touched. A null frame or record, or a size
 * that is not positive, also returns PANELSCAN_NO_CODE. The fifth argument is unused.
 *
 * A code text the record cannot hold as it is - a serial of more than 49 characters, an empty
 * serial, or a value token that is empty or not a decimal int (spaces, '+', fractions, letters,
 * overflow) - is rejected whole: sn is left empty with no values, no geometry is computed and
 * PANELSCAN_FOUND is returned, so the caller turns the code down by its serial. Of more than 50
 * values the first 50 are kept and the rest ignored unread. Without a grey-board serial (11
 * characters starting "CA") the geometry fields come back zero. */
PANELSCAN_API int indentify_process(const unsigned short *raw, DataContainer *containers, int rows, int cols,
                                    int unused);
typedef int (*indentify_process_fn)(const unsigned short *raw, DataContainer *containers, int rows, int cols,
                                    int unused);

/* What one identification did, for diagnostics and tests. */
typedef struct PanelScanTrace {
    int scans;              /* scans of the smoothed frame: 1, or 2 when the brightness-adjusted retry ran */
    int unsmoothed_scans;   /* 1 when the frame was also read unsmoothed (the smoothed one had no code) */
    double mean_brightness; /* mean of the smoothed 8-bit frame, 0-255 */
} PanelScanTrace;

/* indentify_process that also reports what it did; trace may be null. */
PANELSCAN_API int indentify_process_traced(const unsigned short *raw, DataContainer *containers, int rows, int cols,
                                           PanelScanTrace *trace);

/* 1 when any of the PANELSCAN_CONTAINERS records holds this serial, else 0 (always 0 for an
 * empty serial). */
PANELSCAN_API int identifierExists(const DataContainer *containers, const char *serial);

#ifdef __cplusplus
}
#endif

#endif
