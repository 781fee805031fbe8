// Thread naming and the start line.
#include "thread_util.h"

#include "log.h"

#include <cstring>
#include <unistd.h>

void threadStartup(const char *name)
{
    char kname[16];
    // Linux rejects thread names over 16 bytes including the terminator, so the name is cut to 15
    // characters.
    std::strncpy(kname, name, sizeof kname - 1);
    kname[sizeof kname - 1] = '\0';
    pthread_setname_np(pthread_self(), kname);
    // The log line keeps the full name, not the cut one.
    lg_printf(LG_LOG_WARNIG, "@new thread startup %s pid:%d\n", name, static_cast<int>(::gettid()));
}
