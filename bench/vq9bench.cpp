// Costs of the library's paths: board-core sequences over the in-process
// model (library logic plus model, no transport), and whole exports through
// the simulated driver served on a Unix-domain socket (one request each way
// per primitive).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "board.h"
#include "in_process_daemon.h"
#include "sim_core.h"
#include "vq9drv.h"

namespace {

const uint8_t kSixteenChannels[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0x8F};

struct InitialisedCore {
    vq9sim::Board board;
    SimCore core{board};
    // The model's access record would grow without bound over millions of
    // iterations and is not what is measured.
    InitialisedCore() {
        board.GetTrace().SetEnabled(false);
        core.InitBoard(0);
    }
    ~InitialisedCore() { core.ShutdownBoard(); }
};

void BM_CoreDebiRead(benchmark::State& state) {
    InitialisedCore b;
    for (auto _ : state) benchmark::DoNotOptimize(b.core.DebiRead(0x82));
}
BENCHMARK(BM_CoreDebiRead);

void BM_CoreResetAdc16(benchmark::State& state) {
    InitialisedCore b;
    for (auto _ : state) b.core.ResetADC(kSixteenChannels);
}
BENCHMARK(BM_CoreResetAdc16);

void BM_CoreReadAdc16(benchmark::State& state) {
    InitialisedCore b;
    b.core.ResetADC(kSixteenChannels);
    uint16_t results[16];
    for (auto _ : state) {
        b.core.ReadADC(results);
        benchmark::DoNotOptimize(results);
    }
}
BENCHMARK(BM_CoreReadAdc16);

// Exports through the simulated driver. One daemon for all of them: opening a
// board runs its whole start-up.
struct OpenBoard {
    InProcessDaemon daemon;
    OpenBoard() {
        daemon.Board().GetTrace().SetEnabled(false);
        VQ9_OpenBoard(0, 0, nullptr, 0);
    }
    ~OpenBoard() { VQ9_CloseBoard(0); }
};

void BM_ExportRegRead(benchmark::State& state) {
    OpenBoard b;
    for (auto _ : state) benchmark::DoNotOptimize(VQ9_RegRead(0, 0x0DC));
}
BENCHMARK(BM_ExportRegRead)->UseRealTime();

void BM_ExportDioRead(benchmark::State& state) {
    OpenBoard b;
    for (auto _ : state) benchmark::DoNotOptimize(VQ9_DIOReadBank(0, 0));
}
BENCHMARK(BM_ExportDioRead)->UseRealTime();

void BM_ExportReadAdc16(benchmark::State& state) {
    OpenBoard b;
    VQ9_ResetADC(0, kSixteenChannels);
    uint16_t results[16];
    for (auto _ : state) {
        VQ9_ReadADC(0, results);
        benchmark::DoNotOptimize(results);
    }
}
BENCHMARK(BM_ExportReadAdc16)->UseRealTime();

void BM_ExportOpenClose(benchmark::State& state) {
    InProcessDaemon daemon;
    daemon.Board().GetTrace().SetEnabled(false);
    for (auto _ : state) {
        VQ9_OpenBoard(0, 0, nullptr, 0);
        VQ9_CloseBoard(0);
    }
}
BENCHMARK(BM_ExportOpenClose)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
