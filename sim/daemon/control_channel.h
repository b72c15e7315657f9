// The daemon's control channel: one JSON request line on the control
// socket, one JSON reply line.
//
//   {"command": "state", "board": N[, "registers": true]}
//     -> {"ok": true, "state": {...}}          (see BoardStateJson; with
//                                               registers, RegisterDumpJson's
//                                               objects as well)
//   {"command": "set", "board": N, "key": K, "value": V}
//     -> {"ok": true}
//   any failure
//     -> {"ok": false, "error": "..."}
#ifndef VQ9SIM_DAEMON_CONTROL_CHANNEL_H
#define VQ9SIM_DAEMON_CONTROL_CHANNEL_H

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "board.h"

namespace vq9sim {

// Server side: the reply to one request line.
std::string AnswerControlRequest(const std::vector<Board*>& boards, const std::string& request);

// Server side: the failure reply carrying `message`.
std::string ControlFailure(const std::string& message);

// Client side: sends `request` to the daemon serving device directory `dir`
// and parses its reply. False with a message when the daemon cannot be
// reached or the reply is not JSON.
bool SendControlRequest(const std::string& dir, const nlohmann::json& request,
                        nlohmann::json* reply, std::string* error);

}  // namespace vq9sim

#endif
