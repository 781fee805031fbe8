// Band discovery at start-up and bands taken from the configuration.
#include "config.h"
#include "config_db.h"
#include "fpga.h"
#include "log.h"

#include <cstdio>
#include <unistd.h>

int initFPGABandMsg()
{
    setFPGAStandby(false);
    ::usleep(10000);
    bandMsg bands[CMOS_NUM] = {};
    if (getFPGABand(bands) == -1) {
        ::sleep(1);
        getFPGABand(bands);
    }
    // The configuration follows the hardware at every start. A sensor whose band could not be
    // read keeps its configured band rather than having it overwritten with nothing.
    for (int n = 0; n < CMOS_NUM; ++n) {
        std::printf("band:%d, colName: %s\n", bands[n].band, bands[n].colName);
        if (bands[n].band == 0) {
            lg_printf(LG_LOG_ERROR, "initFPGABandMsg: band of CMOS%d unknown, Cmos%dBand kept\n", n + 1, n + 1);
            continue;
        }
        char key[16], value[16];
        std::snprintf(key, sizeof key, "Cmos%dBand", n + 1);
        std::snprintf(value, sizeof value, "%d", bands[n].band);
        UpdateConfigDirect("config", key, value);
    }
    return 0;
}

int getFPGABandFormConfig(bandMsg *out)
{
    if (!out)
        return -1;
    CONFIGURATION rec {};
    getConfig(&rec);
    int32_t nm[CMOS_NUM];
    for (int n = 0; n < CMOS_NUM; ++n)
        nm[n] = rec.cmosBand[n];
    return resolveConfiguredBands(nm, out);
}
