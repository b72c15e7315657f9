#include "raw_requests.h"

#include <algorithm>
#include <cstring>

#include "driver_protocol.h"

namespace bench {

RawBoard::RawBoard(const std::string& path)
    : device_(vq9platform::OpenDevice(path)), scratch_(1u << 16) {
    if (Ok()) InitBoard(0);
}

RawBoard::~RawBoard() {
    if (!Ok()) return;
    ShutdownBoard();
    vq9platform::CloseDevice(device_);
}

void RawBoard::Send(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize) {
    if (recording_) {
        const uint8_t* bytes = static_cast<const uint8_t*>(in);
        record_.push_back({code, std::vector<uint8_t>(bytes, bytes + inSize), outSize});
    }
    vq9platform::SendRequest(device_, code, in, inSize, out, outSize, nullptr);
}

void RawBoard::Replay(const std::vector<RawRequest>& requests) {
    uint8_t out[64];
    for (const RawRequest& r : requests) {
        if (r.code == drvreq::READ_DMA_MEM || r.code == drvreq::WRITE_DMA_MEM) {
            drvreq::DmaMemIn rec;
            std::memcpy(&rec, r.in.data(), sizeof rec);
            rec.hostAddr = reinterpret_cast<uintptr_t>(scratch_.data());
            rec.srcOffset = r.code == drvreq::WRITE_DMA_MEM ? 0 : rec.srcOffset;
            rec.dstOffset = r.code == drvreq::READ_DMA_MEM ? 0 : rec.dstOffset;
            vq9platform::SendRequest(device_, r.code, &rec, sizeof rec, nullptr, 0, nullptr);
            continue;
        }
        vq9platform::SendRequest(device_, r.code, r.in.data(), static_cast<uint32_t>(r.in.size()),
                                 out, std::min<uint32_t>(r.outSize, sizeof out), nullptr);
    }
}

uint32_t RawBoard::ReadMem(uint32_t address) {
    const drvreq::ReadMemIn in{address};
    drvreq::ReadMemOut out{0};
    Send(drvreq::READ_MEM, &in, sizeof in, &out, sizeof out);
    return out.value;
}

void RawBoard::WriteMem(uint32_t address, uint32_t data) {
    const drvreq::WriteMemIn in{address, data};
    Send(drvreq::WRITE_MEM, &in, sizeof in, nullptr, 0);
}

void RawBoard::ReadDmaMem(const DmaBuf& buf, void* host, uint32_t count, uint32_t hostOffset,
                          uint32_t dmaOffset) {
    const drvreq::DmaMemIn in = drvreq::DmaReadRecord(buf.id, host, count, hostOffset, dmaOffset);
    Send(drvreq::READ_DMA_MEM, &in, sizeof in, nullptr, 0);
}

void RawBoard::WriteDmaMem(const DmaBuf& buf, const void* host, uint32_t count, uint32_t hostOffset,
                           uint32_t dmaOffset) {
    const drvreq::DmaMemIn in = drvreq::DmaWriteRecord(buf.id, host, count, hostOffset, dmaOffset);
    Send(drvreq::WRITE_DMA_MEM, &in, sizeof in, nullptr, 0);
}

void RawBoard::AllocDMAB(uint32_t size, DmaBuf& buf) {
    const drvreq::AllocDmabIn in{size};
    drvreq::AllocDmabOut out{};
    Send(drvreq::ALLOC_DMAB, &in, sizeof in, &out, sizeof out);
    buf = DmaBuf{out.physAddr, out.srcAddr, out.id, out.size};
}

void RawBoard::CloseDMAB(const DmaBuf& buf) {
    const drvreq::CloseDmabIn in{buf.id};
    Send(drvreq::CLOSE_DMAB, &in, sizeof in, nullptr, 0);
}

}  // namespace bench
