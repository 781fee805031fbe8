// The platform ports the payload hands to the SDK core before it starts it: UART, network,
// operating-system abstraction (tasks, mutexes, semaphores, time, random numbers, memory),
// sockets, file system and the log consoles. The core keeps copies of the tables and reaches the
// machine only through them; the payload layer fills them (psdk_platform.h).
#pragma once

#include "sdk_types.h"

#include <cstdint>

// ---- UART ----

typedef void *T_DjiUartHandle;

typedef enum {
    DJI_HAL_UART_NUM_0 = 0,
    DJI_HAL_UART_NUM_1 = 1,
} E_DjiHalUartNum;

typedef struct {
    bool isConnect;
} T_DjiUartStatus;

typedef struct {
    T_DjiReturnCode (*UartInit)(E_DjiHalUartNum uartNum, uint32_t baudRate, T_DjiUartHandle *uartHandle);
    T_DjiReturnCode (*UartDeInit)(T_DjiUartHandle uartHandle);
    T_DjiReturnCode (*UartWriteData)(T_DjiUartHandle uartHandle, const uint8_t *buf, uint32_t len, uint32_t *realLen);
    T_DjiReturnCode (*UartReadData)(T_DjiUartHandle uartHandle, uint8_t *buf, uint32_t len, uint32_t *realLen);
    T_DjiReturnCode (*UartGetStatus)(E_DjiHalUartNum uartNum, T_DjiUartStatus *status);
} T_DjiHalUartHandler;

// ---- network ----

typedef void *T_DjiNetworkHandle;

typedef struct {
    struct {
        uint16_t vid;
        uint16_t pid;
    } usbNetAdapter;
} T_DjiHalNetworkDeviceInfo;

typedef struct {
    T_DjiReturnCode (*NetworkInit)(const char *ipAddr, const char *netMask, T_DjiNetworkHandle *networkHandle);
    T_DjiReturnCode (*NetworkDeInit)(T_DjiNetworkHandle networkHandle);
    T_DjiReturnCode (*NetworkGetDeviceInfo)(T_DjiHalNetworkDeviceInfo *deviceInfo);
} T_DjiHalNetworkHandler;

// ---- operating-system abstraction ----

typedef void *T_DjiTaskHandle;
typedef void *T_DjiMutexHandle;
typedef void *T_DjiSemaHandle;
typedef void *(*DjiTaskFunc)(void *arg);

typedef struct {
    T_DjiReturnCode (*TaskCreate)(const char *name, DjiTaskFunc taskFunc, uint32_t stackSize, void *arg,
                                  T_DjiTaskHandle *task);
    T_DjiReturnCode (*TaskDestroy)(T_DjiTaskHandle task);
    // Sleeps; a task that is being destroyed is not put to sleep and gets a non-zero code, which
    // is its cue to return.
    T_DjiReturnCode (*TaskSleepMs)(uint32_t timeMs);
    T_DjiReturnCode (*MutexCreate)(T_DjiMutexHandle *mutex);
    T_DjiReturnCode (*MutexDestroy)(T_DjiMutexHandle mutex);
    T_DjiReturnCode (*MutexLock)(T_DjiMutexHandle mutex);
    T_DjiReturnCode (*MutexUnlock)(T_DjiMutexHandle mutex);
    T_DjiReturnCode (*SemaphoreCreate)(uint32_t initValue, T_DjiSemaHandle *semaphore);
    T_DjiReturnCode (*SemaphoreDestroy)(T_DjiSemaHandle semaphore);
    T_DjiReturnCode (*SemaphoreWait)(T_DjiSemaHandle semaphore);
    T_DjiReturnCode (*SemaphoreTimedWait)(T_DjiSemaHandle semaphore, uint32_t waitTimeMs);
    T_DjiReturnCode (*SemaphorePost)(T_DjiSemaHandle semaphore);
    T_DjiReturnCode (*GetTimeMs)(uint32_t *ms);
    T_DjiReturnCode (*GetTimeUs)(uint64_t *us);
    T_DjiReturnCode (*GetRandomNum)(uint16_t *randomNum);
    void *(*Malloc)(uint32_t size);
    void (*Free)(void *ptr);
} T_DjiOsalHandler;

// ---- sockets ----

typedef void *T_DjiSocketHandle;

typedef enum {
    DJI_SOCKET_MODE_UDP = 0,
    DJI_SOCKET_MODE_TCP = 1,
} E_DjiSocketMode;

typedef struct {
    T_DjiReturnCode (*Socket)(E_DjiSocketMode mode, T_DjiSocketHandle *socketHandle);
    T_DjiReturnCode (*Close)(T_DjiSocketHandle socketHandle);
    T_DjiReturnCode (*Bind)(T_DjiSocketHandle socketHandle, const char *ipAddr, uint32_t port);
    T_DjiReturnCode (*UdpSendData)(T_DjiSocketHandle socketHandle, const char *ipAddr, uint32_t port,
                                   const uint8_t *buf, uint32_t len, uint32_t *realLen);
    T_DjiReturnCode (*UdpRecvData)(T_DjiSocketHandle socketHandle, char *ipAddr, uint32_t *port, uint8_t *buf,
                                   uint32_t len, uint32_t *realLen);
    T_DjiReturnCode (*TcpListen)(T_DjiSocketHandle socketHandle);
    T_DjiReturnCode (*TcpAccept)(T_DjiSocketHandle socketHandle, char *ipAddr, uint32_t *port,
                                 T_DjiSocketHandle *outSocketHandle);
    T_DjiReturnCode (*TcpConnect)(T_DjiSocketHandle socketHandle, const char *ipAddr, uint32_t port);
    T_DjiReturnCode (*TcpSendData)(T_DjiSocketHandle socketHandle, const uint8_t *buf, uint32_t len, uint32_t *realLen);
    T_DjiReturnCode (*TcpRecvData)(T_DjiSocketHandle socketHandle, uint8_t *buf, uint32_t len, uint32_t *realLen);
} T_DjiSocketHandler;

// ---- file system ----

typedef void *T_DjiFileHandle;
typedef void *T_DjiDirHandle;

// Local time of a file; year counts from 1980.
typedef struct {
    uint32_t year;
    uint8_t month; // 1-12
    uint8_t day;   // 1-31
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
} T_DjiFileTime;

typedef struct {
    uint32_t size; // bytes
    T_DjiFileTime createTime;
    T_DjiFileTime modifyTime;
    char path[256]; // DirRead: the entry's name
    bool isDir;
} T_DjiFileInfo;

typedef struct {
    T_DjiReturnCode (*FileOpen)(const char *fileName, const char *fileMode, T_DjiFileHandle *fileObj);
    T_DjiReturnCode (*FileClose)(T_DjiFileHandle fileObj);
    T_DjiReturnCode (*FileWrite)(T_DjiFileHandle fileObj, const uint8_t *buf, uint32_t len, uint32_t *realLen);
    T_DjiReturnCode (*FileRead)(T_DjiFileHandle fileObj, uint8_t *buf, uint32_t len, uint32_t *realLen);
    T_DjiReturnCode (*FileSeek)(T_DjiFileHandle fileObj, uint32_t offset);
    T_DjiReturnCode (*FileSync)(T_DjiFileHandle fileObj);
    T_DjiReturnCode (*DirOpen)(const char *filePath, T_DjiDirHandle *dirObj);
    T_DjiReturnCode (*DirClose)(T_DjiDirHandle dirObj);
    T_DjiReturnCode (*DirRead)(T_DjiDirHandle dirObj, T_DjiFileInfo *fileInfo);
    T_DjiReturnCode (*Mkdir)(const char *filePath);
    T_DjiReturnCode (*Unlink)(const char *filePath);
    T_DjiReturnCode (*Rename)(const char *oldFilePath, const char *newFilePath);
    T_DjiReturnCode (*Stat)(const char *filePath, T_DjiFileInfo *fileInfo);
} T_DjiFileSystemHandler;

// ---- log consoles ----

typedef enum {
    DJI_LOGGER_CONSOLE_LOG_LEVEL_ERROR = 0,
    DJI_LOGGER_CONSOLE_LOG_LEVEL_WARN = 1,
    DJI_LOGGER_CONSOLE_LOG_LEVEL_INFO = 2,
    DJI_LOGGER_CONSOLE_LOG_LEVEL_DEBUG = 3,
} E_DjiLoggerConsoleLogLevel;

typedef T_DjiReturnCode (*DjiLoggerConsoleFunc)(const uint8_t *data, uint16_t dataLen);

typedef struct {
    DjiLoggerConsoleFunc func;
    uint8_t consoleLevel; // messages up to this level reach the console
    bool isSupportColor;
} T_DjiLoggerConsole;

// ---- registration ----

// Each table is checked for missing operations (227) and copied; registering again replaces it.
T_DjiReturnCode DjiPlatform_RegHalUartHandler(const T_DjiHalUartHandler *halUartHandler);
T_DjiReturnCode DjiPlatform_RegHalNetworkHandler(const T_DjiHalNetworkHandler *halNetworkHandler);
T_DjiReturnCode DjiPlatform_RegOsalHandler(const T_DjiOsalHandler *osalHandler);
T_DjiReturnCode DjiPlatform_RegSocketHandler(const T_DjiSocketHandler *socketHandler);
T_DjiReturnCode DjiPlatform_RegFileSystemHandler(const T_DjiFileSystemHandler *fileSystemHandler);

// The registered tables; null before registration.
T_DjiOsalHandler *DjiPlatform_GetOsalHandler();
T_DjiHalUartHandler *DjiPlatform_GetHalUartHandler();
T_DjiHalNetworkHandler *DjiPlatform_GetHalNetworkHandler();
T_DjiSocketHandler *DjiPlatform_GetSocketHandler();
T_DjiFileSystemHandler *DjiPlatform_GetFileSystemHandler();

// At most four consoles; one whose function is already there only changes its settings. 227 for
// a missing function, 226 when full.
T_DjiReturnCode DjiLogger_AddConsole(const T_DjiLoggerConsole *console);
// Forgets every table and console (a later start-up registers them again).
void DjiPlatform_Reset();
