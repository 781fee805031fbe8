// The storage write lock: serialises the writing of picture files against their reading for the
// image transmission. Held by the photo writer around each file it writes.
#include "photo_metadata.h"

#include <mutex>

namespace {

std::mutex WriteSdLock;

} // namespace

void WriteSdLockInit()
{
    // The lock is a statically initialised mutex, usable even before start-up gets here.
}

void lockStorageMutex() { WriteSdLock.lock(); }

void unlockStorageMutex() { WriteSdLock.unlock(); }
