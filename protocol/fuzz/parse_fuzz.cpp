// libFuzzer target: arbitrary bytes, cut into arbitrary reads, through the frame parser, the zone
// dispatch and the media command parser.
#include "api_protocol.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

unsigned payloadSum;

// Reads the whole payload so that the sanitizers see any length the parser gets wrong.
void touchPayload(const uint8_t *p, uint16_t n, uint16_t limit)
{
    if (n > limit)
        std::abort();
    for (uint16_t i = 0; i < n; ++i)
        payloadSum += p[i];
}

void touchCmd(ApiProtocolHandle *, const uint8_t *p, uint16_t n) { touchPayload(p, n, API_RX_PAYLOAD_MAX); }

// The one code allowed a longer payload.
void touchGreyboardInfo(ApiProtocolHandle *, const uint8_t *p, uint16_t n)
{
    touchPayload(p, n, API_RX_GREYBOARD_INFO_LEN);
}

void touchMcu(ApiProtocolHandle *ch, uint8_t, const uint8_t *p, uint16_t n) { touchCmd(ch, p, n); }

apisFunctionInfo makeTable()
{
    apisFunctionInfo t {};
    auto fill = [](auto &arr, auto fn) {
        for (auto &slot : arr)
            slot = fn;
    };
    fill(t.protocolCameraInfo, touchCmd);
    fill(t.protocolCameraPara, touchCmd);
    fill(t.protocolCapturePara, touchCmd);
    t.protocolCapturePara[API_CMD_GET_GREYBOARD_INFO - API_CMD_CAM_TAKEPIC] = touchGreyboardInfo;
    fill(t.protocolExternalData, touchCmd);
    fill(t.protocolTransmitControl, touchCmd);
    fill(t.protocolProduction, touchCmd);
    fill(t.protocolNetPara, touchCmd);
    fill(t.protocolExtendFunction, touchCmd);
    fill(t.protocolMcuUpgrade, touchMcu);
    fill(t.protocolGetMcuInfo, touchMcu);
    fill(t.protocolSetMcuConfig, touchMcu);
    return t;
}

const apisFunctionInfo table = makeTable();

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // CRC errors are logged on every bad head byte; keep them off the terminal and the SD card.
    setenv("ZQCAM_ROOT", "/nonexistent-zqcam-fuzz-root", 1);
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
        dup2(devnull, STDOUT_FILENO);
        close(devnull);
    }
    return 0;
}

// Input: one control byte (duplicate filter, buffer size, read size), then the stream.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t ctl = data[0];
    ++data;
    --size;

    ApiProtocolRegistHandleinfo reg {};
    reg.cmdProtocolMax = (ctl & 0x02) ? 1024 : 40; // a small buffer reaches the overflow path
    reg.deviceType = API_ZQ350V2;
    reg.openFlag = (ctl & 0x01) ? API_OPEN_DUP_FILTER : 0;
    ApiProtocolHandle *ch = openApiChannel(&reg);
    if (!ch)
        return 0;
    ch->apisPort = &table;

    const size_t readSize = 1 + (ctl >> 2) * 9; // 1 to 568 bytes per read
    for (size_t at = 0; at < size; at += readSize) {
        size_t n = size - at < readSize ? size - at : readSize;
        int frames = processProtocolStream(ch, data + at, static_cast<uint16_t>(n));
        if (frames < 0 || ch->cmdRxBufOffset > ch->cmdRxBufMax)
            std::abort();
    }
    // The whole input once more as a single read, and as media commands.
    processProtocolStream(ch, data, static_cast<uint16_t>(size > 0xFFFF ? 0xFFFF : size));
    uint32_t cmd = 0, frameId = 0;
    int r = parseApiFileRecv(ch, data, static_cast<uint16_t>(size > 0xFFFF ? 0xFFFF : size), &cmd, &frameId);
    if (r != 0 && cmd != API_FILE_CMD_RESET && cmd != API_FILE_CMD_DONE && cmd != API_FILE_CMD_PULL)
        std::abort();
    closeApiChannel(ch);
    return 0;
}
