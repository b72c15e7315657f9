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
    bool Read(void* out, size_t size) override {
        if (size > size_ - pos_) return false;
        if (size) std::memcpy(out, data_ + pos_, size);
        pos_ += size;
        return true;
    }
    bool Write(const void*, size_t) override { return true; }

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
