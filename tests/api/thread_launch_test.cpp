// A notification thread that cannot start: the board opens all the same and
// the application learns it from the error word. The thread library's
// thread creation is made to fail for threads that ACE starts.
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstring>

#include "ace_log_capture.h"
#include "driver_protocol.h"
#include "loaded_library.h"
#include "served_boards.h"
#include "vq9drv.h"

namespace {

std::atomic<bool> g_failAceThreads{false};

bool StartsInAce(void* (*start)(void*)) {
    Dl_info info;
    return ::dladdr(reinterpret_cast<void*>(start), &info) && info.dli_fname &&
           std::strstr(info.dli_fname, "libACE");
}

void Isr() {}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Create real = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
    if (g_failAceThreads && StartsInAce(start)) return EAGAIN;
    return real(thread, attr, start, arg);
}

namespace {

TEST(NotifyThreadLaunch, ThreadThatCannotStartShowsInTheErrorWord) {
    AceLogCapture log;
    ServedBoards boards;
    LoadedLibrary lib(VQ9DRV_PATH);
    auto openBoard = VQ9_BIND(lib, VQ9_OpenBoard);
    auto closeBoard = VQ9_BIND(lib, VQ9_CloseBoard);
    auto getErrors = VQ9_BIND(lib, VQ9_GetErrors);
    auto getAddress = VQ9_BIND(lib, VQ9_GetAddress);
    ASSERT_TRUE(openBoard && closeBoard && getErrors && getAddress);

    g_failAceThreads = true;
    openBoard(0, 0, Isr, 1);
    g_failAceThreads = false;
    EXPECT_EQ(getErrors(0), ErrThreadLaunch);
    EXPECT_EQ(getErrors(0), ErrThreadLaunch);  // a lasting bit
    EXPECT_EQ(log.Matching("ClsQ9drv::ClsQ9drv: activate failed, ErrCode=0x0, ").size(), 1u);
    EXPECT_NE(getAddress(0), 0u);  // the board works without notifications

    closeBoard(0);
    EXPECT_EQ(boards.Driver().RequestCount(drvreq::WAIT_NOTIFY), 0u);
    EXPECT_EQ(boards.Driver().RequestCount(drvreq::CANCEL_NOTIFY), 0u);
    EXPECT_TRUE(boards.WaitOpenHandles(0, 0));
}

}  // namespace
