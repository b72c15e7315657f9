// Keyboard-hit test for the console. Standard input that is no terminal (a
// pipe, a file, /dev/null, closed) counts as a key, so the program ends
// when it runs unattended.
#ifndef VQ9_DEMO_CONSOLE_KEY_H
#define VQ9_DEMO_CONSOLE_KEY_H

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h.
#include <conio.h>

class ConsoleKey {
  public:
    bool Hit() const {
        // Only a console has keys to wait for: the keyboard-hit test would
        // report none for ever on a pipe, a file or the null device.
        const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
        DWORD mode = 0;
        if (in == nullptr || in == INVALID_HANDLE_VALUE || !GetConsoleMode(in, &mode)) return true;
        return _kbhit() != 0;
    }
};

#else
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

class ConsoleKey {
  public:
    ConsoleKey() {
        if (isatty(0) && tcgetattr(0, &saved_) == 0) {
            termios raw = saved_;
            raw.c_lflag &= ~(ICANON | ECHO);
            raw.c_cc[VMIN] = 0;
            raw.c_cc[VTIME] = 0;
            restore_ = tcsetattr(0, TCSANOW, &raw) == 0;
        }
    }
    ~ConsoleKey() {
        if (restore_) tcsetattr(0, TCSANOW, &saved_);
    }
    ConsoleKey(const ConsoleKey&) = delete;
    ConsoleKey& operator=(const ConsoleKey&) = delete;

    bool Hit() const {
        if (fcntl(0, F_GETFD) == -1 || !isatty(0)) return true;
        pollfd p{0, POLLIN, 0};
        return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
    }

  private:
    termios saved_{};
    bool restore_ = false;
};
#endif

#endif
