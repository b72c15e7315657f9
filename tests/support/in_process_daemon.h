// Simulated boards served in this process on a temporary device directory,
// which the library finds through VQ9DRV_DEVICE_DIR.
#ifndef VQ9_TESTS_IN_PROCESS_DAEMON_H
#define VQ9_TESTS_IN_PROCESS_DAEMON_H

#include "served_boards.h"
#include "vq9drv.h"

// Served boards for tests that link the library: on destruction the library
// is left as a fresh process would find it.
class InProcessDaemon : public ServedBoards {
  public:
    explicit InProcessDaemon(unsigned boards = 1) : ServedBoards(boards), boards_(boards) {}
    ~InProcessDaemon() { LeaveLibraryClean(); }

  private:
    // The library keeps its board list, and so the paths into this
    // directory, until its last open board closes, also after a failed
    // open. Close every board and drop the list, so that the next test's
    // library enumerates afresh.
    void LeaveLibraryClean() {
        for (uint32_t h = 0; h < 16; ++h) VQ9_CloseBoard(h);
        if (boards_ == 0) return;
        VQ9_OpenBoard(0, 0, nullptr, 0);
        VQ9_CloseBoard(0);
    }

    unsigned boards_;
};

#endif
