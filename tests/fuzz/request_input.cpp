#include "request_input.h"

#include <algorithm>
#include <cstring>

#include "board.h"
#include "request_loop.h"
#include "sim_driver.h"

namespace {

class InputStream : public vq9sim::FrameStream {
  public:
    InputStream(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    // Exactly `need` bytes: a client sends the next frame only after the
    // answer, so no read takes bytes of two frames.
    bool ReadAtLeast(iovec* parts, int count, size_t need, size_t* got) override {
        *got = 0;
        for (int i = 0; i < count && pos_ < size_ && *got < need; ++i) {
            const size_t n = std::min({parts[i].iov_len, size_ - pos_, need - *got});
            if (n) std::memcpy(parts[i].iov_base, data_ + pos_, n);
            pos_ += n;
            *got += n;
        }
        return *got >= need;
    }
    bool WriteAll(iovec*, int) override { return true; }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

}  // namespace

void ServeFuzzInput(const uint8_t* data, size_t size) {
    vq9sim::Board board;
    {
        std::lock_guard<std::recursive_mutex> lock(board.Mutex());
        board.GetTrace().SetEnabled(false);
    }
    vq9sim::Driver driver(board, 0xF7000000u);
    vq9sim::Session session;
    // The input is all the client sends: a wait for a notification ends at once.
    session.hungUp = [] { return true; };
    driver.OpenSession(session);
    InputStream stream(data, size);
    vq9sim::ServeRequests(stream, driver, session, nullptr);
    driver.CloseSession(session);
}
