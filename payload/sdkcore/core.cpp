// The core's life (start, alias, application start, stop) and the aircraft's base information.
#include "sdk_core.h"

#include "core_link.h"
#include "core_log.h"
#include "core_modules.h"
#include "sdk_commands.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

std::mutex lifeLock; // one start or stop at a time
// Becomes true only after the link is open and both the handshake and the identity have been
// accepted.
bool started;

// The destination is zero-filled and then gets all M bytes. Its last byte is forced to 0, so the
// text ends even when the source fills its whole field.
template <std::size_t N, std::size_t M> void copyText(char (&to)[N], const char (&from)[M])
{
    static_assert(N >= M);
    std::memset(to, 0, N);
    std::memcpy(to, from, M);
    to[N - 1] = 0;
}

// A baud rate written as digits only.
bool parseBaud(const char (&text)[7], uint32_t &baud)
{
    char digits[8] = {};
    std::memcpy(digits, text, sizeof text);
    if (!digits[0])
        return false;
    char *end = nullptr;
    unsigned long v = std::strtoul(digits, &end, 10);
    if (*end || v == 0)
        return false;
    baud = static_cast<uint32_t>(v);
    return true;
}

// Sends this side's protocol version. A short answer or a different version fails as not
// supported, and the aircraft's version is logged.
uint64_t handshake()
{
    SdkHandshake mine {SDK_LINK_PROTOCOL_VERSION, 0};
    std::vector<uint8_t> payload, answer;
    sdkPut(payload, mine);
    uint64_t rc = coreLink().request(SDK_SET_CORE, SDK_CORE_HANDSHAKE, payload, &answer);
    if (rc != 0)
        return rc;
    SdkHandshake theirs {};
    if (!sdkGet(std::span<const uint8_t>(answer), 0, theirs) || theirs.protocolVersion != SDK_LINK_PROTOCOL_VERSION) {
        sdkCoreLog(0, "the aircraft speaks link protocol %u, not %u", theirs.protocolVersion,
                   SDK_LINK_PROTOCOL_VERSION);
        return DJI_ERROR_SYSTEM_MODULE_CODE_NONSUPPORT_IN_CURRENT_STATE;
    }
    return 0;
}

// The baud rate goes as its raw bytes. Every other field goes through copyText.
uint64_t sendIdentity(const T_DjiUserInfo &u)
{
    SdkIdentity id {};
    copyText(id.appName, u.appName);
    copyText(id.appId, u.appId);
    copyText(id.appKey, u.appKey);
    copyText(id.developerAccount, u.developerAccount);
    std::memcpy(id.baudRate, u.baudRate, sizeof id.baudRate);
    copyText(id.appLicense, u.appLicense);
    std::vector<uint8_t> payload;
    sdkPut(payload, id);
    return coreLink().request(SDK_SET_CORE, SDK_CORE_IDENTITY, payload);
}

// Resets each module's state after the link is closed.
void stopModules()
{
    fcSubscriptionReset();
    lowSpeedChannelReset();
    timeSyncReset();
    positioningReset();
    mopChannelReset();
    cameraReset();
}

} // namespace

// Arguments are checked before the lock is taken. The steps run in order: open the link,
// handshake, send identity. Any failure closes the link and leaves started false, so Init can be
// retried.
T_DjiReturnCode DjiCore_Init(const T_DjiUserInfo *userInfo)
{
    uint32_t baud = 0;
    if (!userInfo || !userInfo->appName[0] || !parseBaud(userInfo->baudRate, baud))
        return DJI_ERROR_SYSTEM_MODULE_CODE_INVALID_PARAMETER;
    std::lock_guard<std::mutex> g(lifeLock);
    if (started)
        return DJI_ERROR_SYSTEM_MODULE_CODE_NONSUPPORT_IN_CURRENT_STATE;
    uint64_t rc = coreLink().open(baud);
    if (rc != 0)
        return rc;
    rc = handshake();
    if (rc == 0)
        rc = sendIdentity(*userInfo);
    if (rc != 0) {
        sdkCoreLog(0, "the aircraft did not take the payload: %llu", static_cast<unsigned long long>(rc));
        coreLink().close();
        return rc;
    }
    started = true;
    sdkCoreLog(2, "link to the aircraft up at %u baud", baud);
    return 0;
}

bool DjiCore_IsStarted()
{
    std::lock_guard<std::mutex> g(lifeLock);
    return started;
}

// The alias must leave room for a terminator. Because a is zero-filled, copying strlen bytes still
// leaves a terminated string.
T_DjiReturnCode DjiCore_SetAlias(const char *alias)
{
    if (!alias || !alias[0] || std::strlen(alias) >= sizeof(SdkAlias::alias))
        return DJI_ERROR_SYSTEM_MODULE_CODE_INVALID_PARAMETER;
    if (!DjiCore_IsStarted())
        return DJI_ERROR_SYSTEM_MODULE_CODE_NONSUPPORT_IN_CURRENT_STATE;
    SdkAlias a {};
    std::memcpy(a.alias, alias, std::strlen(alias));
    std::vector<uint8_t> payload;
    sdkPut(payload, a);
    return coreLink().request(SDK_SET_CORE, SDK_CORE_ALIAS, payload);
}

T_DjiReturnCode DjiCore_ApplicationStart()
{
    if (!DjiCore_IsStarted())
        return DJI_ERROR_SYSTEM_MODULE_CODE_NONSUPPORT_IN_CURRENT_STATE;
    return coreLink().request(SDK_SET_CORE, SDK_CORE_APP_START, {});
}

// Closing the link first cancels waiting requests and stops the reader, and only then are the
// modules reset. It can be called when nothing was started.
T_DjiReturnCode DjiCore_DeInit()
{
    std::lock_guard<std::mutex> g(lifeLock);
    coreLink().close();
    stopModules();
    started = false;
    return 0;
}

T_DjiReturnCode DjiAircraftInfo_GetBaseInfo(T_DjiAircraftInfoBaseInfo *baseInfo)
{
    if (!baseInfo)
        return DJI_ERROR_SYSTEM_MODULE_CODE_INVALID_PARAMETER;
    if (!DjiCore_IsStarted())
        return DJI_ERROR_SYSTEM_MODULE_CODE_NONSUPPORT_IN_CURRENT_STATE;
    std::vector<uint8_t> answer;
    uint64_t rc = coreLink().request(SDK_SET_AIRCRAFT, SDK_AIRCRAFT_BASE_INFO, {}, &answer);
    if (rc != 0)
        return rc;
    SdkAircraftBaseInfo w {};
    if (!sdkGet(std::span<const uint8_t>(answer), 0, w))
        return DJI_ERROR_SYSTEM_MODULE_CODE_SYSTEM_ERROR;
    // Each byte from the answer is cast to its enum without further checks.
    baseInfo->aircraftSeries = static_cast<E_DjiAircraftSeries>(w.aircraftSeries);
    baseInfo->mountPositionType = static_cast<E_DjiMountPositionType>(w.mountPositionType);
    baseInfo->aircraftType = static_cast<E_DjiAircraftType>(w.aircraftType);
    baseInfo->djiAdapterType = static_cast<E_DjiSdkAdapterType>(w.adapterType);
    baseInfo->mountPosition = static_cast<E_DjiMountPosition>(w.mountPosition);
    return 0;
}

SdkDecoderStats sdkCoreLinkStats() { return coreLink().decoderStats(); }
