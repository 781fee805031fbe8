// The operating-system abstraction of the SDK: tasks on service threads, POSIX mutexes and
// semaphores, two clocks measured from their first reading, random numbers and the C heap.
//
// A task is a ServiceThread running the task function. The SDK's tasks loop forever, so a task is
// stopped cooperatively: once it is asked to stop, Osal_TaskSleepMs no longer sleeps and returns
// 236, which every task of this system takes as its cue to return; a task that waits elsewhere
// uses osalTaskStopToken(). Osal_TaskDestroy asks and joins.
#pragma once

#include "sdk_platform.h"
#include "service_thread.h"

T_DjiReturnCode Osal_TaskCreate(const char *name, DjiTaskFunc taskFunc, uint32_t stackSize, void *arg,
                                T_DjiTaskHandle *task);
T_DjiReturnCode Osal_TaskDestroy(T_DjiTaskHandle task);
T_DjiReturnCode Osal_TaskSleepMs(uint32_t timeMs);

T_DjiReturnCode Osal_MutexCreate(T_DjiMutexHandle *mutex);
T_DjiReturnCode Osal_MutexDestroy(T_DjiMutexHandle mutex);
T_DjiReturnCode Osal_MutexLock(T_DjiMutexHandle mutex);
T_DjiReturnCode Osal_MutexUnlock(T_DjiMutexHandle mutex);

T_DjiReturnCode Osal_SemaphoreCreate(uint32_t initValue, T_DjiSemaHandle *semaphore);
T_DjiReturnCode Osal_SemaphoreDestroy(T_DjiSemaHandle semaphore);
T_DjiReturnCode Osal_SemaphoreWait(T_DjiSemaHandle semaphore);
// 236 when `waitTimeMs` passes (an absolute wall-clock deadline) without a post.
T_DjiReturnCode Osal_SemaphoreTimedWait(T_DjiSemaHandle semaphore, uint32_t waitTimeMs);
T_DjiReturnCode Osal_SemaphorePost(T_DjiSemaHandle semaphore);

// Wall-clock ms (32 bits) since the first call; the first call itself returns the raw reading.
T_DjiReturnCode Osal_GetTimeMs(uint32_t *ms);
// Wall-clock us since this clock's own first reading (which returns 0).
T_DjiReturnCode Osal_GetTimeUs(uint64_t *us);
// Seeds the C generator with the time, then a value modulo 65535.
T_DjiReturnCode Osal_GetRandomNum(uint16_t *randomNum);
void *Osal_Malloc(uint32_t size);
void Osal_Free(void *ptr);
// Blocks taken with Osal_Malloc and not given back yet (tests look for leaks with it).
int64_t osalHeapBlocks();

// The stop token of the task the caller runs on (a token that never stops elsewhere).
StopToken osalTaskStopToken();
// Destroys every task still running (shutdown); returns how many there were.
int osalDestroyAllTasks();
// Tasks created and not yet destroyed.
int osalTaskCount();

// For tests: the wall clock both time functions read (us since 1970; null restores the real
// one), and forgetting both origins so the next readings set them again.
void osalSetWallClockForTest(uint64_t (*nowUs)());
void osalResetTimeOriginsForTest();
