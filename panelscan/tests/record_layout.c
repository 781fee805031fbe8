/* The DataContainer record as a C compiler sees it, for comparison with the C++ view. */
#include "panelscan.h"

#include <stddef.h>

int panelscanCRecordSize(void);
int panelscanCOffset(int field);

int panelscanCRecordSize(void) { return (int)sizeof(DataContainer); }

int panelscanCOffset(int field)
{
    switch (field) {
    case 0: return (int)offsetof(DataContainer, sn_length);
    case 1: return (int)offsetof(DataContainer, qrcode_corners);
    case 2: return (int)offsetof(DataContainer, rotate);
    case 3: return (int)offsetof(DataContainer, err_code);
    default: return -1;
    }
}
