/*
 * Turns board events into trace lines. Attach installs three hooks per driver, each capturing the
 * board index: the board's trace sink for accesses, and the driver's after-request and interrupt
 * hooks. It records the driver so that DetachAll and the destructor can clear them. Each hook
 * formats one line into a fixed buffer and hands it to Write, which serializes lines under lock_
 * and flushes each one. If the file could not be opened, every line is dropped.
 */
#include "trace_log.h"

#include "board_server.h"
#include "driver_protocol.h"

namespace vq9sim {

namespace {

// Returns "?" only for a value that matches none of the listed kinds.
const char* AccessTag(TraceEvent::Kind kind) {
    using K = TraceEvent::Kind;
    switch (kind) {
        case K::BridgeRead:
            return "RM";
        case K::BridgeWrite:
            return "WM";
        case K::CtrlRead:
            return "CR";
        case K::CtrlWrite:
            return "CW";
        case K::I2cTransfer:
            return "I2C";
        case K::SerialOut:
            return "SER";
    }
    return "?";
}

// Linear search of the protocol's request table; nullptr lets Request print the code in hex
// instead.
const char* RequestName(uint32_t code) {
    for (const drvreq::RequestName& r : drvreq::kRequests) {
        if (r.code == code) return r.name;
    }
    return nullptr;
}

}  // namespace

// "ae" appends and, with glibc, opens close-on-exec; a failed open leaves file_ null, which Ok
// reports.
TraceLog::TraceLog(const std::string& path) : file_(std::fopen(path.c_str(), "ae")) {}

TraceLog::~TraceLog() {
    DetachAll();
    if (file_) std::fclose(file_);
}

void TraceLog::Attach(unsigned index, Driver& driver) {
    Board& board = driver.GetBoard();
    {
        // The sink is replaced under the board's lock, the same lock DetachAll takes to clear it.
        std::lock_guard<std::recursive_mutex> lock(board.Mutex());
        board.GetTrace().SetSink([this, index](const TraceEvent& e) { Access(index, e); });
    }
    driver.SetAfterRequest(
        [this, index](uint32_t code, const Answer& answer) { Request(index, code, answer); });
    driver.SetInterruptHook(
        [this, index](const std::array<uint16_t, 4>& status) { Interrupt(index, status); });
    attached_.push_back(&driver);
}

void TraceLog::Attach(BoardServer& server) {
    for (unsigned i = 0; i < server.BoardCount(); ++i) Attach(i, server.DriverOf(i));
}

void TraceLog::DetachAll() {
    for (Driver* driver : attached_) {
        driver->SetAfterRequest(nullptr);
        driver->SetInterruptHook(nullptr);
        Board& board = driver->GetBoard();
        std::lock_guard<std::recursive_mutex> lock(board.Mutex());
        board.GetTrace().SetSink(nullptr);
    }
    attached_.clear();
}

void TraceLog::Access(unsigned board, const TraceEvent& e) {
    // snprintf cuts a longer line at 80 bytes rather than overrunning the buffer.
    char line[80];
    if (e.kind == TraceEvent::Kind::SerialOut) {
        std::snprintf(line, sizeof line, "SER 0x%X %s 0x%X\n", board,
                      SerialTargetName(static_cast<SerialTarget>(e.a)), e.b);
    } else {
        std::snprintf(line, sizeof line, "%s 0x%X 0x%X 0x%X\n", AccessTag(e.kind), board, e.a, e.b);
    }
    Write(line);
}

void TraceLog::Request(unsigned board, uint32_t code, const Answer& answer) {
    char name[16];
    const char* known = RequestName(code);
    // name is filled only for an unknown code, e.g. 1234 prints as "0x4D2"; for a known code it is
    // never read.
    if (!known) std::snprintf(name, sizeof name, "0x%X", code);
    char line[80];
    if (answer.success) {
        std::snprintf(line, sizeof line, "REQ 0x%X %s ok\n", board, known ? known : name);
    } else {
        std::snprintf(line, sizeof line, "REQ 0x%X %s fail 0x%X\n", board, known ? known : name,
                      answer.error);
    }
    Write(line);
}

void TraceLog::Interrupt(unsigned board, const std::array<uint16_t, 4>& s) {
    char line[80];
    std::snprintf(line, sizeof line, "INT 0x%X 0x%X 0x%X 0x%X 0x%X\n", board, s[0], s[1], s[2],
                  s[3]);
    Write(line);
}

void TraceLog::Write(const char* line) {
    // Checked before locking, so a log that failed to open costs no lock per event.
    if (!file_) return;
    std::lock_guard<std::mutex> lock(lock_);
    std::fputs(line, file_);
    std::fflush(file_);
}

}  // namespace vq9sim
