// Low-speed channel receivers and the DLS link's ports on that channel.
#include "data_transmission.h"

#include "byte_pipe.h"
#include "dls_channel.h"
#include "log.h"
#include "mcu_ports.h"
#include "sdk_data_channel.h"

#include <atomic>

namespace {

// Stays false when either receiver failed to register, and resetDataTransmission sets it false
// again.
std::atomic<bool> djiDataTransmitReady {false};
// Counts whole messages, not bytes.
std::atomic<uint64_t> mobileDropped {0};
// The mobile-application bridge's pipes (exist only while the bridge runs).
BytePipe pipeSdkCmd, pipeSdkStream;

// The DLS link's send port: 0 when the channel took the bytes, -1 otherwise.
int lowSpeedToExtensionPort(const uint8_t *data, uint8_t len)
{
    return DjiLowSpeedDataChannel_SendData(DJI_CHANNEL_ADDRESS_EXTENSION_PORT, data, len) == 0 ? 0 : -1;
}

} // namespace

T_DjiReturnCode DjiTest_DataTransmissionInit()
{
    // When the channel does not start, nothing is registered, the DLS ports are not installed and
    // readiness stays false.
    if (DjiLowSpeedDataChannel_Init() != 0) {
        lg_printf(LG_LOG_ERROR, "[%s:%d) init data transmission module error.\n", __FUNCTION__, __LINE__);
        return DJI_ERROR_SYSTEM_MODULE_CODE_UNKNOWN;
    }
    bool ok = true;
    if (DjiLowSpeedDataChannel_RegRecvDataCallback(DJI_CHANNEL_ADDRESS_MASTER_RC_APP, ReceiveDataFromMobile) != 0) {
        lg_printf(LG_LOG_ERROR, "[%s:%d) register receive data from mobile error.\n", __FUNCTION__, __LINE__);
        ok = false;
    }
    if (DjiLowSpeedDataChannel_RegRecvDataCallback(DJI_CHANNEL_ADDRESS_EXTENSION_PORT,
                                                   ReceiveDataFromOnboardComputer) != 0) {
        lg_printf(LG_LOG_ERROR, "[%s:%d) register receive data from onboard coputer error.\n", __FUNCTION__, __LINE__);
        ok = false;
    }
    // Read, change two ports, write back, so the DLS link's other ports are kept.
    mcuExternalPorts ports = getMcuExternalPorts();
    ports.dataTransmitReady = getDjiDataTransmitReady;
    ports.lowSpeedDataSend = lowSpeedToExtensionPort;
    setMcuExternalPorts(ports);
    // Readiness is published only after the ports are installed.
    djiDataTransmitReady.store(ok);
    return 0;
}

int getDjiDataTransmitReady() { return djiDataTransmitReady.load() ? 1 : 0; }

T_DjiReturnCode ReceiveDataFromMobile(const uint8_t *data, uint16_t len)
{
    // The bridge's pipes do not exist while it is not started: the message is dropped.
    if (pipeSdkCmd.readFd() < 0) {
        mobileDropped.fetch_add(1);
        return 0;
    }
    commitMobileSdkServerCmd(data, len);
    commitMobileSdkServerStream(data, len);
    return 0;
}

bool openMobileSdkPipes()
{
    if (!pipeSdkStream.open())
        return false;
    // Closing the stream pipe here leaves neither pipe open rather than a half-made pair.
    if (!pipeSdkCmd.open()) {
        pipeSdkStream.close();
        return false;
    }
    return true;
}

void closeMobileSdkPipes()
{
    pipeSdkCmd.close();
    pipeSdkStream.close();
}

int mobileSdkCmdPipeReadFd() { return pipeSdkCmd.readFd(); }

int mobileSdkStreamPipeReadFd() { return pipeSdkStream.readFd(); }

void commitMobileSdkServerCmd(const uint8_t *bytes, uint16_t n) { pipeSdkCmd.commit(bytes, n); }

void commitMobileSdkServerStream(const uint8_t *bytes, uint16_t n) { pipeSdkStream.commit(bytes, n); }

T_DjiReturnCode ReceiveDataFromOnboardComputer(const uint8_t *data, uint16_t len)
{
    // Extension-port bytes go unchanged into the DLS link's command pipe, and the call always
    // reports 0.
    sendMcuCmdMsgToPipe(data, len);
    return 0;
}

uint64_t droppedMobileMessages() { return mobileDropped.load(); }

// Clears only the flag; the ports installed by init stay in place.
void resetDataTransmission() { djiDataTransmitReady.store(false); }
