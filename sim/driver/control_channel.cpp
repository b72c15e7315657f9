/*
 * Turns one JSON control request into a JSON reply about a served board, and, on the client side,
 * sends such a request over the control socket and parses what comes back. Every reply carries
 * "ok"; a refusal adds an "error" message. The "state" command returns the board's state, with its
 * registers when asked, and "set" changes one board input by key and value.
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

namespace {

std::string Refuse(const std::string& message) {
    return nlohmann::json{{"ok", false}, {"error", message}}.dump();
}

}  // namespace

std::string AnswerControlRequest(const std::vector<Board*>& boards, const std::string& request) {
    // Exceptions are off, so text that is not JSON gives a discarded value instead of throwing.
    const nlohmann::json req = nlohmann::json::parse(request, nullptr, false);
    if (req.is_discarded() || !req.is_object()) return Refuse("request is not a JSON object");
    const std::string command = req.value("command", "");
    const nlohmann::json& index = req.contains("board") ? req["board"] : nlohmann::json();
    // The board must be an unsigned integer below the board count: with two boards, "board": 2 is
    // refused as "no board 2 (2 served)", and a missing one shows as null.
    if (!index.is_number_unsigned() || index.get<size_t>() >= boards.size()) {
        return Refuse("no board " + index.dump() + " (" + std::to_string(boards.size()) +
                      " served)");
    }
    Board& board = *boards[index.get<size_t>()];
    if (command == "state") {
        // An absent "registers" means false.
        const nlohmann::json& registers =
            req.contains("registers") ? req["registers"] : nlohmann::json(false);
        if (!registers.is_boolean()) return Refuse("registers must be true or false");
        // One moment for the state and the registers.
        std::lock_guard<std::recursive_mutex> lock(board.Mutex());
        nlohmann::json state = BoardStateJson(board);
        if (registers.get<bool>()) state.update(RegisterDumpJson(board));
        return nlohmann::json{{"ok", true}, {"state", state}}.dump();
    }
    if (command == "set") {
        const nlohmann::json& key = req.contains("key") ? req["key"] : nlohmann::json();
        const nlohmann::json& value = req.contains("value") ? req["value"] : nlohmann::json();
        // Both key and value must be JSON strings; a number value is refused.
        if (!key.is_string() || !value.is_string()) return Refuse("set needs a key and a value");
        std::string error;
        if (!SetBoardInput(board, key.get<std::string>(), value.get<std::string>(), &error)) {
            return Refuse(error);
        }
        return nlohmann::json{{"ok", true}}.dump();
    }
    return Refuse("unknown command '" + command + "'");
}

// Sends one line, then reads until the daemon closes the connection, which ServeControl does after
// its single reply; the trailing newline is whitespace to the parser.
bool SendControlRequest(const std::string& dir, const nlohmann::json& request,
                        nlohmann::json* reply, std::string* error) {
    const std::string path = dir + "/" + vq9platform::kControlSocketName;
    sockaddr_un addr;
    size_t len = 0;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const std::string line = request.dump() + "\n";
    bool sent = fd >= 0 && vq9platform::FillUnixAddress(path, &addr, &len) &&
                ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
                vq9platform::WriteAll(fd, line.data(), line.size());
    if (!sent) {
        *error = "no daemon answers on " + path + ": " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return false;
    }
    std::string text;
    char buf[4096];
    ssize_t n;
    // EINTR is retried; the loop ends at EOF or another error, and text cut short by an error then
    // fails the parse.
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    *reply = nlohmann::json::parse(text, nullptr, false);
    if (reply->is_discarded()) {
        *error = "the daemon's reply is not JSON";
        return false;
    }
    return true;
}

}  // namespace vq9sim
