// Thread naming, the start line and the detached-thread starter.
#include "thread_util.h"

#include "log.h"

#include <cstring>
#include <unistd.h>

void threadStartup(const char *name)
{
    char kname[16];
    std::strncpy(kname, name, sizeof kname - 1);
    kname[sizeof kname - 1] = '\0';
    pthread_setname_np(pthread_self(), kname);
    lg_printf(LG_LOG_WARNIG, "@new thread startup %s pid:%d\n", name, static_cast<int>(::gettid()));
}

pthread_t startDetachedThread(void *(*fn)(void *), void *arg, const char *caller, int line)
{
    pthread_t tid = 0;
    if (pthread_create(&tid, nullptr, fn, arg) != 0)
        tid = 0;
    if (tid == 0) {
        lg_printf(LG_LOG_ERROR, "%s[%d] thread creat faild!\n", caller, line);
        return 0;
    }
    pthread_detach(tid);
    return tid;
}
