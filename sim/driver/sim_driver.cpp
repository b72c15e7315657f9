#include "sim_driver.h"

#include <errno.h>

#include <cstring>

#include "driver_protocol.h"

namespace vq9sim {

namespace {

Answer Failure(uint32_t error) {
    Answer a;
    a.success = false;
    a.error = error;
    return a;
}

template <typename Record>
bool Take(const uint8_t* in, uint32_t inLength, Record* rec) {
    if (inLength < sizeof(Record)) return false;
    std::memcpy(rec, in, sizeof(Record));
    return true;
}

template <typename Record>
Answer Output(const Record& rec, uint32_t outCapacity) {
    if (outCapacity < sizeof(Record)) return Failure(EINVAL);
    Answer a;
    a.out.resize(sizeof(Record));
    std::memcpy(a.out.data(), &rec, sizeof(Record));
    return a;
}

}  // namespace

Driver::Driver(Board& board, uint32_t boardAddress) : board_(board), boardAddress_(boardAddress) {}

Answer Driver::Handle(Session& session, uint32_t code, const uint8_t* in, uint32_t inLength,
                      uint32_t outCapacity) {
    std::function<void(uint32_t)> hook;
    {
        std::lock_guard<std::mutex> lock(statsLock_);
        ++counts_[code];
        hook = beforeRequest_;
    }
    if (hook) hook(code);
    {
        std::lock_guard<std::mutex> lock(statsLock_);
        auto f = failures_.find(code);
        if (f != failures_.end()) return Failure(f->second);
    }
    return Dispatch(session, code, in, inLength, outCapacity);
}

Answer Driver::Dispatch(Session& session, uint32_t code, const uint8_t* in, uint32_t inLength,
                        uint32_t outCapacity) {
    switch (code) {
        case drvreq::READ_MEM: {
            drvreq::ReadMemIn rec;
            drvreq::ReadMemOut out{0};
            if (!Take(in, inLength, &rec) || !board_.ReadReg(rec.address, &out.value)) {
                return Failure(EINVAL);
            }
            return Output(out, outCapacity);
        }
        case drvreq::WRITE_MEM: {
            drvreq::WriteMemIn rec;
            if (!Take(in, inLength, &rec) || !board_.WriteReg(rec.address, rec.data)) {
                return Failure(EINVAL);
            }
            return Answer{};
        }
        case drvreq::ALLOC_DMAB: {
            drvreq::AllocDmabIn rec;
            if (!Take(in, inLength, &rec) || rec.size == 0) return Failure(EINVAL);
            if (outCapacity < sizeof(drvreq::AllocDmabOut)) return Failure(EINVAL);
            const DmaGrant g = board_.AllocDma(rec.size);
            session.dmaIds.insert(g.id);
            return Output(drvreq::AllocDmabOut{g.id, g.srcAddr, g.physAddr, 0, g.size, 0},
                          outCapacity);
        }
        case drvreq::CLOSE_DMAB: {
            drvreq::CloseDmabIn rec;
            if (!Take(in, inLength, &rec) || !board_.FreeDma(rec.id)) return Failure(EINVAL);
            session.dmaIds.erase(rec.id);
            return Answer{};
        }
        case drvreq::READ_DMA_MEM: {
            drvreq::DmaMemIn rec;
            if (!Take(in, inLength, &rec) || outCapacity < rec.count) return Failure(EINVAL);
            Answer a;
            a.out.resize(rec.count);
            if (!board_.ReadDma(rec.id, rec.srcOffset, a.out.data(), rec.count)) {
                return Failure(EINVAL);
            }
            return a;
        }
        case drvreq::WRITE_DMA_MEM: {
            drvreq::DmaMemIn rec;
            if (!Take(in, inLength, &rec) || inLength - sizeof rec != rec.count ||
                !board_.WriteDma(rec.id, rec.dstOffset, in + sizeof rec, rec.count)) {
                return Failure(EINVAL);
            }
            return Answer{};
        }
        case drvreq::GET_ADDRESS:
            return Output(drvreq::GetAddressOut{boardAddress_}, outCapacity);
        default:
            return Failure(ENOTTY);
    }
}

void Driver::CloseSession(Session& session) {
    for (uint32_t id : session.dmaIds) board_.FreeDma(id);
    session.dmaIds.clear();
}

void Driver::FailRequests(uint32_t code, uint32_t error) {
    std::lock_guard<std::mutex> lock(statsLock_);
    if (error) {
        failures_[code] = error;
    } else {
        failures_.erase(code);
    }
}

void Driver::SetBeforeRequest(std::function<void(uint32_t code)> hook) {
    std::lock_guard<std::mutex> lock(statsLock_);
    beforeRequest_ = std::move(hook);
}

uint64_t Driver::RequestCount(uint32_t code) const {
    std::lock_guard<std::mutex> lock(statsLock_);
    auto it = counts_.find(code);
    return it == counts_.end() ? 0 : it->second;
}

}  // namespace vq9sim
