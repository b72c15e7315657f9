/*
 * Both ends of the control socket's line protocol. AnswerControlRequest parses one request without
 * exceptions, checks the board index, dispatches on the command to BoardStateJson (plus
 * RegisterDumpJson) or SetBoardInput, and turns every failure into ControlFailure's object.
 * SendControlRequest connects to the control socket in the device directory, writes one
 * newline-terminated request, reads until the daemon closes, and parses everything received as one
 * JSON value.
 */
#include "control_channel.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "board_state.h"
#include "device_directory.h"
#include "register_dump.h"
#include "socket_io.h"

namespace vq9sim {

std::string ControlFailure(const std::string& message) {
    // dump without indentation emits no newlines, so each reply stays a single line.
    return nlohmann::json{{"ok", false}, {"error", message}}.dump();
}

std::string AnswerControlRequest(const std::vector<Board*>& boards, const std::string& request) {
    // With exceptions off, bad input yields a discarded value rather than a throw.
    const nlohmann::json req = nlohmann::json::parse(request, nullptr, false);
    if (req.is_discarded() || !req.is_object())
        return ControlFailure("request is not a JSON object");
    const std::string command = req.value("command", "");
    // A missing board becomes null and fails the check below, giving "no board null (N served)"; a
    // negative index or 1.0 fails too, since only non-negative integers parse as unsigned.
    const nlohmann::json& index = req.contains("board") ? req["board"] : nlohmann::json();
    if (!index.is_number_unsigned() || index.get<size_t>() >= boards.size()) {
        return ControlFailure("no board " + index.dump() + " (" + std::to_string(boards.size()) +
                              " served)");
    }
    Board& board = *boards[index.get<size_t>()];
    if (command == "state") {
        const nlohmann::json& registers =
            req.contains("registers") ? req["registers"] : nlohmann::json(false);
        if (!registers.is_boolean()) return ControlFailure("registers must be true or false");
        // One moment for the state and the registers.
        std::lock_guard<std::recursive_mutex> lock(board.Mutex());
        nlohmann::json state = BoardStateJson(board);
        // update merges the dump's top-level keys into the state object, replacing any key of the
        // same name.
        if (registers.get<bool>()) state.update(RegisterDumpJson(board));
        return nlohmann::json{{"ok", true}, {"state", state}}.dump();
    }
    if (command == "set") {
        const nlohmann::json& key = req.contains("key") ? req["key"] : nlohmann::json();
        const nlohmann::json& value = req.contains("value") ? req["value"] : nlohmann::json();
        // Both must be JSON strings: a value of 1.5 is refused, "1.5" is accepted.
        if (!key.is_string() || !value.is_string())
            return ControlFailure("set needs a key and a value");
        std::string error;
        if (!SetBoardInput(board, key.get<std::string>(), value.get<std::string>(), &error)) {
            return ControlFailure(error);
        }
        return nlohmann::json{{"ok", true}}.dump();
    }
    return ControlFailure("unknown command '" + command + "'");
}

bool SendControlRequest(const std::string& dir, const nlohmann::json& request,
                        nlohmann::json* reply, std::string* error) {
    const std::string path = dir + "/" + vq9platform::kControlSocketName;
    sockaddr_un addr;
    size_t len = 0;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || !vq9platform::FillUnixAddress(path, &addr, &len) ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        *error = "no daemon answers on " + path + ": " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return false;
    }
    // A daemon that cannot serve this client answers and closes without
    // reading the request, so its answer is read even when the request
    // could not be written.
    const std::string line = request.dump() + "\n";
    const bool sent = vq9platform::WriteAll(fd, line.data(), line.size());
    // Saved at once, because recv and close below may overwrite errno.
    const int sendError = errno;
    std::string text;
    char buf[4096];
    ssize_t n;
    // Reads until the daemon closes (n == 0) or a real error; EINTR only retries.
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    *reply = nlohmann::json::parse(text, nullptr, false);
    // An empty or cut-off reply fails to parse; when the write had also failed, the write's own
    // error is reported instead of a JSON complaint.
    if (reply->is_discarded()) {
        *error = sent ? "the daemon's reply is not JSON"
                      : "no daemon answers on " + path + ": " + std::strerror(sendError);
        return false;
    }
    return true;
}

}  // namespace vq9sim
