// One interrupt source captured into a run of FIFO buffers kept by the
// driver. The set gives the driver a source buffer listing the words each
// entry is built from, asks for the FIFO buffers, marks the source as
// captured in its driver record and switches its interrupt on at the board;
// deleting the set undoes all of it.
#ifndef VQ9_DRIVER_VQ9INTRFIFOBUFSET_H
#define VQ9_DRIVER_VQ9INTRFIFOBUFSET_H

#include <cstdint>

#include "dmabuf.h"

class ClsQ9drv;

class VQ9IntrFifoBufSet {
  public:
    // `words` holds `count` words. A set whose source buffer or FIFO buffers
    // the driver refused is still a set: it fetches nothing until deleted.
    VQ9IntrFifoBufSet(ClsQ9drv* board, uint32_t irqIndex, const uint32_t* words, uint32_t count,
                      int32_t numFifoBufs);
    virtual ~VQ9IntrFifoBufSet();
    VQ9IntrFifoBufSet(const VQ9IntrFifoBufSet&) = delete;
    VQ9IntrFifoBufSet& operator=(const VQ9IntrFifoBufSet&) = delete;

    // Moves filled entries into `dest`, oldest first, as many whole entries
    // as `size` bytes hold; returns the bytes copied. When the driver has
    // more, the caller fetches again.
    uint32_t FetchIrqFifoBuffers(void* dest, uint32_t size);

    int32_t NumFifoBufs() const { return numFifoBufs_; }

  private:
    // The source's interrupt at the board: the digital channel's interrupt
    // enable, or the counter flag's bit of its channel's interrupt source.
    void BoardInterruptSet(bool on);

    ClsQ9drv* board_;
    uint32_t irqIndex_;
    int32_t fifoBufId_;
    DmaBuf dmaBuf_;
    int32_t numFifoBufs_;
    uint32_t entrySize_;
};

#endif
