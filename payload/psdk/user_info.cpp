// The identity record from the build's settings, and the terminal console.
#include "user_info.h"

#include <cstdio>
#include <cstring>

#ifndef ZQ_PSDK_APP_ID
// Each default is used only when the build does not define the setting.
#define ZQ_PSDK_APP_ID "0"
#endif
#ifndef ZQ_PSDK_APP_KEY
#define ZQ_PSDK_APP_KEY "0"
#endif
#ifndef ZQ_PSDK_APP_LICENSE
#define ZQ_PSDK_APP_LICENSE "none"
#endif
#ifndef ZQ_PSDK_DEVELOPER_ACCOUNT
#define ZQ_PSDK_DEVELOPER_ACCOUNT "developer@example.invalid"
#endif

namespace {

// Rejects a value that would fill the whole field, so at least one zero byte is left as
// terminator; the copy writes no terminator and relies on the field having been zeroed.
template <std::size_t N> bool put(char (&field)[N], const char *value)
{
    std::size_t len = std::strlen(value);
    if (len >= N)
        return false;
    std::memcpy(field, value, len);
    return true;
}

} // namespace

T_DjiReturnCode DjiUser_FillInUserInfo(T_DjiUserInfo *userInfo)
{
    if (!userInfo)
        return DJI_ERROR_SYSTEM_MODULE_CODE_INVALID_PARAMETER;
    // Zeroing first supplies the terminators that put leaves out.
    std::memset(userInfo, 0, sizeof *userInfo);
    // Fields are filled in order and stop at the first value that does not fit; the rest stay
    // zero.
    bool ok = put(userInfo->appName, PSDK_APP_NAME) && put(userInfo->appId, ZQ_PSDK_APP_ID) &&
        put(userInfo->appKey, ZQ_PSDK_APP_KEY) && put(userInfo->appLicense, ZQ_PSDK_APP_LICENSE) &&
        put(userInfo->developerAccount, ZQ_PSDK_DEVELOPER_ACCOUNT) && put(userInfo->baudRate, PSDK_BAUD_RATE);
    if (!ok) {
        // On any failure the whole record is zeroed again, so no partly filled record is returned.
        std::memset(userInfo, 0, sizeof *userInfo);
        return DJI_ERROR_SYSTEM_MODULE_CODE_INVALID_PARAMETER;
    }
    return 0;
}

T_DjiReturnCode DjiUser_PrintConsole(const uint8_t *data, uint16_t)
{
    // The length is not used: the text is printed up to its first zero byte.
    if (data)
        std::printf("%s", reinterpret_cast<const char *>(data));
    return 0;
}
