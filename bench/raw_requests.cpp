/*
 * A board core whose primitives send driver requests straight on its own device handle through
 * Sender, which also appends each request to record_ while Record runs. Replay resends a record:
 * DMA copies are redirected to the scratch buffer, and every other request is resent as recorded
 * with its answer discarded.
 */
#include "raw_requests.h"

#include <algorithm>
#include <cstring>

#include "driver_protocol.h"
#include "primitive_requests.h"

namespace bench {

RawBoard::RawBoard(const std::string& path)
    : device_(vq9platform::OpenDevice(path)), scratch_(1u << 16) {
    // Initialisation goes through the overridden primitives while recording_ is still false, so it
    // is sent but never recorded.
    if (Ok()) InitBoard(0);
}

RawBoard::~RawBoard() {
    // A board that never opened is neither shut down nor closed.
    if (!Ok()) return;
    ShutdownBoard();
    vq9platform::CloseDevice(device_);
}

bool RawBoard::Sender::operator()(uint32_t code, const void* in, uint32_t inSize, void* out,
                                  uint32_t outSize) const {
    if (board.recording_) {
        const uint8_t* bytes = static_cast<const uint8_t*>(in);
        board.record_.push_back({code, std::vector<uint8_t>(bytes, bytes + inSize), outSize});
    }
    return vq9platform::SendRequest(board.device_, code, in, inSize, out, outSize, nullptr);
}

void RawBoard::Replay(const std::vector<RawRequest>& requests) {
    // Answers to non-DMA requests are discarded, each capped at 64 bytes by the min below.
    uint8_t out[64];
    for (const RawRequest& r : requests) {
        if (r.code == drvreq::READ_DMA_MEM || r.code == drvreq::WRITE_DMA_MEM) {
            // The recorded host memory may be gone: the copy uses the start
            // of the scratch memory instead, at the same DMA offset.
            drvreq::DmaMemIn rec;
            std::memcpy(&rec, r.in.data(), sizeof rec);
            // Only the recorded id is carried into the buffer description.
            const DmaBuf buf{0, 0, rec.id, 0};
            if (r.code == drvreq::READ_DMA_MEM) {
                // Host offset 0 puts the copy at the start of scratch, while the DMA side keeps
                // its recorded offset.
                primitives::ReadDmaMem(Sender{*this}, buf, scratch_.data(), rec.count, 0,
                                       rec.srcOffset);
            } else {
                primitives::WriteDmaMem(Sender{*this}, buf, scratch_.data(), rec.count, 0,
                                        rec.dstOffset);
            }
            continue;
        }
        vq9platform::SendRequest(device_, r.code, r.in.data(), static_cast<uint32_t>(r.in.size()),
                                 out, std::min<uint32_t>(r.outSize, sizeof out), nullptr);
    }
}

uint32_t RawBoard::ReadMem(uint32_t address) {
    uint32_t value = 0;
    primitives::ReadMem(Sender{*this}, address, value);
    return value;
}

void RawBoard::WriteMem(uint32_t address, uint32_t data) {
    primitives::WriteMem(Sender{*this}, address, data);
}

void RawBoard::ReadDmaMem(const DmaBuf& buf, void* host, uint32_t count, uint32_t hostOffset,
                          uint32_t dmaOffset) {
    primitives::ReadDmaMem(Sender{*this}, buf, host, count, hostOffset, dmaOffset);
}

void RawBoard::WriteDmaMem(const DmaBuf& buf, const void* host, uint32_t count, uint32_t hostOffset,
                           uint32_t dmaOffset) {
    primitives::WriteDmaMem(Sender{*this}, buf, host, count, hostOffset, dmaOffset);
}

void RawBoard::AllocDMAB(uint32_t size, DmaBuf& buf) {
    primitives::AllocDMAB(Sender{*this}, size, buf);
}

void RawBoard::CloseDMAB(const DmaBuf& buf) {
    primitives::CloseDMAB(Sender{*this}, buf);
}

}  // namespace bench
