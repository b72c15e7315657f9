#include "request_loop.h"

#include <errno.h>

#include <algorithm>
#include <new>
#include <vector>

#include "socket_frame.h"

namespace vq9sim {

namespace wire = vq9platform::wire;

namespace {

// The rest of a body of which `have` bytes came with the header.
bool ReadBody(FrameStream& stream, uint32_t length, size_t have, std::vector<uint8_t>* body) {
    size_t done = have;
    while (done < length) {
        const size_t piece = std::min<size_t>(kBodyPiece, length - done);
        if (body->size() < done + piece) body->resize(done + piece);
        if (!stream.Read(body->data() + done, piece)) return false;
        done += piece;
    }
    return true;
}

}  // namespace

void ServeRequests(FrameStream& stream, Driver& driver, Session& session,
                   const std::function<void()>& answered) {
    // A frame's header and input come in one read when they are there; the
    // client sends the next frame only after this one's answer.
    std::vector<uint8_t> in(kFrameBuffer);
    for (;;) {
        wire::RequestHeader req;
        iovec parts[2] = {{&req, sizeof req}, {in.data(), in.size()}};
        size_t got = 0;
        if (!stream.ReadAtLeast(parts, 2, sizeof req, &got) || req.inLength > wire::kMaxPayload ||
            req.outCapacity > wire::kMaxPayload || got - sizeof req > req.inLength) {
            return;
        }
        try {
            if (!ReadBody(stream, req.inLength, got - sizeof req, &in)) return;
        } catch (const std::bad_alloc&) {
            return;  // the rest of the frame cannot be skipped reliably
        }
        Answer a = driver.HandleFrame(session, req.code, in.data(), req.inLength, req.outCapacity);
        if (a.out.size() > req.outCapacity) a.out.resize(req.outCapacity);
        const wire::ReplyHeader reply{a.success ? 1u : 0u, a.error,
                                      static_cast<uint32_t>(a.out.size())};
        iovec answer[2] = {{const_cast<wire::ReplyHeader*>(&reply), sizeof reply},
                           {a.out.data(), a.out.size()}};
        const bool sent = stream.WriteAll(answer, 2);
        if (answered) answered();
        if (!sent) return;
        // A large body is not kept for the life of the connection.
        if (in.size() > kFrameBuffer) std::vector<uint8_t>(kFrameBuffer).swap(in);
    }
}

}  // namespace vq9sim
