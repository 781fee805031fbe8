// The thread and process conventions of the stand-in programs (zqsim, vtxsysd, coemu and the
// libraries they share). Their threads run on ServiceThread like the daemon's, with a kernel name
// for debugging but without the daemon's "@new thread startup" line: that line goes to the
// camera's own log on its SD card, which a stand-in must not write to. The programs keep the stop
// signals blocked for their signal waiter, so a child they start gets them back before its exec.
#pragma once

#include "service_thread.h"

#include <csignal>
#include <cstring>
#include <pthread.h>
#include <string>
#include <utility>

// Starts `body` on `thread` as a kernel thread named `name` (15 characters kept). False when the
// thread could not be created or `thread` already runs.
inline bool startStandInThread(ServiceThread &thread, const std::string &name, ServiceThread::Body body)
{
    return thread.start("", [name, body = std::move(body)](const StopToken &stop) {
        char kernelName[16] = {};
        std::strncpy(kernelName, name.c_str(), sizeof kernelName - 1);
        pthread_setname_np(pthread_self(), kernelName);
        body(stop);
    });
}

// Between fork and exec: clears the signal mask the child inherited, so that the program it runs
// ends on SIGTERM and SIGINT as usual.
inline void unblockSignalsForExec()
{
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}
