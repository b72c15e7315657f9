// vq9sim: serves simulated boards to applications of the library, and shows
// and changes their state while they run.
#include <signal.h>
#include <string.h>

#include <boost/program_options.hpp>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "board.h"
#include "board_server.h"
#include "control_channel.h"
#include "daemon_config.h"
#include "device_directory.h"
#include "eeprom_store.h"
#include "realtime_sync.h"
#include "trace_log.h"

namespace po = boost::program_options;

namespace {

// Printed when there are no arguments, on --help, after an unknown command and after an argument
// error; main exits 2 for the errors and for no arguments, 0 for --help.
const char kUsage[] =
    "usage: vq9sim serve [--dir DIR] [--boards N] [--config FILE] [--eeprom FILE] [--state DIR]\n"
    "                    [--trace FILE]\n"
    "       vq9sim state [--dir DIR] [--registers] BOARD\n"
    "       vq9sim set [--dir DIR] BOARD KEY VALUE\n"
    "\n"
    "serve  serves N simulated boards (default 1) until SIGINT or SIGTERM\n"
    "state  prints the visible state of board BOARD as JSON, with --registers\n"
    "       also its bridge and controller registers\n"
    "set    changes an input of board BOARD: ain.N VOLTS, din.G WORD, clock-in.N HZ,\n"
    "       or switches a fault on (1) or off (0): fault.debi-stuck, fault.i2c-stuck,\n"
    "       fault.i2c-no-ack, fault.bus-error\n"
    "\n"
    "DIR defaults to $VQ9DRV_DEVICE_DIR, else the per-user runtime directory.\n"
    "vq9sim serve --help tells more about serving.\n";

// Printed only by serve --help, after the option list.
const char kServeHelp[] =
    "\n"
    "--eeprom FILE is the boards' first EEPROM image and is only read. With\n"
    "--state DIR, board N's EEPROM is kept in DIR/boardN.eeprom: loaded when\n"
    "there, else made from the first image (blank, all 0xFF, without one), and\n"
    "replaced whole after each completed write cycle, so it survives the daemon.\n"
    "\n"
    "Trust: the device directory, its board directory and the state directory\n"
    "must be directories of this user (not links) that its group and others\n"
    "cannot write; a missing one is made with mode 0700. Sockets are owner-only,\n"
    "only clients of this user are served, and no link in these directories is\n"
    "followed. Applications likewise open only boards served by their own user\n"
    "or root.\n"
    "\n"
    "Limits: a request carries at most 16 MiB each way (a larger frame drops\n"
    "its connection); a DMA buffer holds 1 byte to 16 MiB, and a board holds\n"
    "at most 1024 buffers and 64 MiB at a time (ENOMEM past that); at most 256\n"
    "connections are served at once (EAGAIN past that); a client that comes\n"
    "when no descriptor is left is refused with EMFILE, and one whose thread or\n"
    "memory cannot be had gets that error; the others are served on.\n";

// Reports on stderr with the program's prefix and yields exit status 1, which callers return as
// is.
int Fail(const std::string& message) {
    std::cerr << "vq9sim: " << message << "\n";
    return 1;
}

// --dir wins; otherwise the platform's resolution is used, and its failure throws, so main reports
// it through Fail with status 1.
std::string DeviceDir(const po::variables_map& vm) {
    if (vm.count("dir")) return vm["dir"].as<std::string>();
    std::string dir;
    if (!vq9platform::ResolveDeviceDirectory(&dir)) {
        throw std::runtime_error(std::string("no device directory: ") + strerror(errno));
    }
    return dir;
}

// notify throws po::error for a missing required option such as board, which main reports together
// with the usage.
po::variables_map Parse(const std::vector<std::string>& args, const po::options_description& opts,
                        const po::positional_options_description& positional) {
    // Only long options: a negative number ("set 0 ain.3 -2.5") is a value.
    const int style = po::command_line_style::default_style & ~po::command_line_style::allow_short;
    po::variables_map vm;
    po::store(po::command_line_parser(args).options(opts).positional(positional).style(style).run(),
              vm);
    po::notify(vm);
    return vm;
}

// Makes the boards and gives them their first EEPROM contents, in this order: blank when state is
// kept, then --eeprom, then --config, then the state directory's images. A later step overrides an
// earlier one. Then it serves until a stop signal.
int Serve(const std::vector<std::string>& args) {
    po::options_description opts("serve options");
    opts.add_options()("dir", po::value<std::string>(), "device directory")(
        "boards", po::value<unsigned>()->default_value(1), "number of boards")(
        "config", po::value<std::string>(), "JSON file with the boards' inputs")(
        "eeprom", po::value<std::string>(), "256-byte EEPROM image for every board")(
        "state", po::value<std::string>(), "keep each board's EEPROM in this directory")(
        "trace", po::value<std::string>(), "append every request and access to this file")(
        "help", "show this help");
    const po::variables_map vm = Parse(args, opts, {});
    if (vm.count("help")) {
        std::cout << kUsage << "\n" << opts << kServeHelp;
        return 0;
    }
    const std::string dir = DeviceDir(vm);
    const unsigned count = vm["boards"].as<unsigned>();
    // Refused before any signal is blocked or any board is made.
    if (count > 16) return Fail("at most 16 boards");

    // Signals are taken by sigwait below; every thread started from here on
    // inherits the blocked set.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Blocked before the server and sync threads exist, so a stop signal is never delivered to one
    // of them and only the sigwait below takes it.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    vq9sim::SteadyClock clock;
    vq9sim::EepromStore store;  // outlives the boards that save through it
    // Locals are destroyed in reverse order of declaration, so these boards go before store.
    std::vector<std::unique_ptr<vq9sim::Board>> owned;
    std::vector<vq9sim::Board*> boards;
    std::vector<vq9sim::ServedBoard> served;
    // owned keeps each board alive while boards and served hold plain pointers to it.
    for (unsigned i = 0; i < count; ++i) {
        owned.push_back(std::make_unique<vq9sim::Board>(clock));
        boards.push_back(owned.back().get());
        served.push_back(vq9sim::DefaultServedBoard(boards.back(), i));
    }
    std::string error;
    // Without a first image, a kept EEPROM starts blank.
    if (vm.count("state")) {
        // Set before --eeprom is read, so a first image replaces it; without one, the store's
        // first save writes this all-0xFF image.
        vq9sim::Eeprom::Bytes blank;
        blank.fill(0xFF);
        for (vq9sim::Board* b : boards) b->SetEepromContents(blank);
    }
    if (vm.count("eeprom")) {
        // Every board loads the same file; the first failure stops the daemon before anything is
        // served.
        for (vq9sim::Board* b : boards) {
            if (!b->LoadEeprom(vm["eeprom"].as<std::string>(), &error)) {
                return Fail("cannot load EEPROM image: " + error);
            }
        }
    }
    if (vm.count("config") &&
        !vq9sim::ApplyDaemonConfig(vm["config"].as<std::string>(), boards, &error)) {
        return Fail(error);
    }

    // Attached after the first image and the config, so an existing kept image replaces both, and
    // a missing one is saved from them.
    if (vm.count("state")) {
        if (!store.Open(vm["state"].as<std::string>(), &error)) return Fail(error);
        for (unsigned i = 0; i < count; ++i) {
            if (!store.Attach(i, *boards[i], &error)) return Fail(error);
        }
    }

    // The boards keep no access record of their own; a trace streams.
    for (vq9sim::Board* b : boards) {
        // Recording is switched off under each board's lock; a TraceLog later sets its sink on the
        // same trace.
        std::lock_guard<std::recursive_mutex> lock(b->Mutex());
        b->GetTrace().SetEnabled(false);
    }

    vq9sim::BoardServer server(dir, served);
    // Handles the state and set commands; boards is captured by reference and lives until Serve
    // returns.
    server.SetControlHandler([&boards](const std::string& request) {
        return vq9sim::AnswerControlRequest(boards, request);
    });
    std::unique_ptr<vq9sim::TraceLog> trace;
    if (vm.count("trace")) {
        // Attached before the server starts, so no request is in progress while the hooks are set,
        // as TraceLog::Attach requires.
        trace = std::make_unique<vq9sim::TraceLog>(vm["trace"].as<std::string>());
        if (!trace->Ok()) return Fail("cannot write " + vm["trace"].as<std::string>());
        trace->Attach(server);
    }
    if (!server.Start(&error)) return Fail(error);
    // Made only after the server has started; it becomes each board's due listener, and its
    // destructor clears those listeners when Serve returns.
    vq9sim::RealTimeSync sync(clock, boards);
    sync.Start();
    std::cout << "vq9sim: serving " << count << " board(s) in " << dir << std::endl;

    int signal = 0;
    sigwait(&stopSignals, &signal);
    // The sync thread stops first, then the server; the trace detaches and closes while the boards
    // it hooks still exist.
    sync.Stop();
    server.Stop();
    trace.reset();
    std::cout << "vq9sim: stopped" << std::endl;
    return 0;
}

// Builds a JSON request from the arguments and sends it to the running daemon through the device
// directory; for state, the reply's state is printed with two-space indentation.
int Control(const std::string& command, const std::vector<std::string>& args) {
    po::options_description opts(command + " options");
    opts.add_options()("dir", po::value<std::string>(), "device directory")(
        "board", po::value<unsigned>()->required(), "board index")("key", po::value<std::string>())(
        "value", po::value<std::string>());
    if (command == "state") opts.add_options()("registers", "add the board's registers");
    po::positional_options_description positional;
    positional.add("board", 1);
    // set takes BOARD KEY VALUE in that order; state takes only BOARD, so the parser refuses any
    // extra word.
    if (command == "set") positional.add("key", 1).add("value", 1);
    const po::variables_map vm = Parse(args, opts, positional);

    nlohmann::json request{{"command", command}, {"board", vm["board"].as<unsigned>()}};
    if (command == "set") {
        // Checked here because key and value are not required options, as state declares them too.
        if (!vm.count("key") || !vm.count("value")) throw po::error("set needs KEY and VALUE");
        request["key"] = vm["key"].as<std::string>();
        // The value is sent as the string given, e.g. "set 0 ain.3 -2.5" sends "-2.5".
        request["value"] = vm["value"].as<std::string>();
    }
    if (vm.count("registers")) request["registers"] = true;
    nlohmann::json reply;
    std::string error;
    if (!vq9sim::SendControlRequest(DeviceDir(vm), request, &reply, &error)) return Fail(error);
    // A reply without ok counts as a refusal, and one without an error text reads "refused".
    if (!reply.value("ok", false)) return Fail(reply.value("error", std::string("refused")));
    if (command == "state") std::cout << reply["state"].dump(2) << "\n";
    return 0;
}

}  // namespace

// Exits 2 for a usage error or an unknown command, 1 for a failure reported through Fail or an
// uncaught exception, otherwise with the command's own result.
int main(int argc, char** argv) {
    if (argc < 2 || std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h") {
        std::cout << kUsage;
        return argc < 2 ? 2 : 0;
    }
    const std::string command = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    // Argument errors get the usage text with their message; any other exception, such as an
    // unresolved device directory, goes through Fail.
    try {
        if (command == "serve") return Serve(args);
        if (command == "state" || command == "set") return Control(command, args);
        std::cerr << "vq9sim: unknown command '" << command << "'\n" << kUsage;
        return 2;
    } catch (const po::error& e) {
        std::cerr << "vq9sim " << command << ": " << e.what() << "\n" << kUsage;
        return 2;
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
}
