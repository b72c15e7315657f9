// Interrupt FIFO buffer sets through the simulated driver: what opening and
// closing a set does to the source's record and its board interrupt, the
// entries the driver captures, fetching them, and the driver's refusals.
#include <errno.h>
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "bridge_regs.h"
#include "controller_regs.h"
#include "driver_protocol.h"
#include "interrupt_sources.h"
#include "open_board_fixture.h"
#include "platform.h"
#include "vq9drv.h"

namespace {

struct Entry {
    uint32_t sequence;
    uint32_t micros;
    std::vector<uint32_t> values;
};

class IrqFifo : public OpenBoardTest {
  protected:
    drvreq::IrqConfig Record(uint32_t index) {
        return daemon.Driver().IrqRecord(drvreq::kBoardIrqBase + index);
    }
    uint64_t Requests(uint32_t code) { return daemon.Driver().RequestCount(code); }

    int32_t Open(uint32_t source, const std::vector<uint32_t>& words, int32_t buffers) {
        int32_t n = buffers;
        OpenIrqFifoBuffers(h, source, words.data(), static_cast<uint32_t>(words.size()), &n);
        return n;
    }

    // Fetches into room for `slots` entries of `words` words each.
    std::vector<Entry> Fetch(uint32_t source, size_t words, size_t slots) {
        const size_t entrySize = 8 + 4 * words;
        std::vector<uint8_t> buf(entrySize * slots);
        const uint32_t bytes =
            FetchIrqFifoBuffers(h, source, buf.data(), static_cast<uint32_t>(buf.size()));
        EXPECT_EQ(bytes % entrySize, 0u);
        std::vector<Entry> out;
        for (size_t off = 0; off + entrySize <= bytes; off += entrySize) {
            Entry e{};
            std::memcpy(&e.sequence, &buf[off], 4);
            std::memcpy(&e.micros, &buf[off + 4], 4);
            e.values.resize(words);
            if (words) std::memcpy(e.values.data(), &buf[off + 8], 4 * words);
            out.push_back(e);
        }
        return out;
    }

    // The source's interrupt at the board (the two counter sources used below).
    bool BoardInterruptOn(uint32_t source) {
        if (source < 40) return (VQ9_DIOIntEnableGet(h, source / 16) >> (source % 16)) & 1;
        const uint16_t chan = source == 46 ? 0 : 3;
        const uint16_t bit = source == 46 ? 1 : 2;
        return (VQ9_CounterModeGet(h, chan) >> 13) & bit;
    }

    std::vector<uint32_t> Sequences(const std::vector<Entry>& entries) {
        std::vector<uint32_t> s;
        for (const Entry& e : entries) s.push_back(e.sequence);
        return s;
    }
};

TEST_F(IrqFifo, OpenMarksTheSourceAndSwitchesItsInterruptOnAndCloseUndoesIt) {
    for (uint32_t source :
         {5u, 46u, 41u}) {  // a digital channel, counter 0 overflow, counter 3 index
        SCOPED_TRACE(source);
        const uint64_t dmaFrees = Requests(drvreq::CLOSE_DMAB);
        ASSERT_EQ(Open(source, {ctrl::STATUS}, 4), 4);
        const drvreq::IrqConfig open = Record(source);
        EXPECT_EQ(open.fifoEnabled, 1);
        EXPECT_EQ(open.enabled, 1);
        EXPECT_EQ(open.fifoLast, static_cast<uint8_t>(open.fifoFirst + 3));
        EXPECT_EQ(open.fifoLastCopy, open.fifoLast);
        EXPECT_TRUE(BoardInterruptOn(source));

        const uint64_t allocs = Requests(drvreq::ALLOC_FIFO_BUFFERS);
        EXPECT_EQ(Open(source, {}, 9), 4);  // the set held there answers
        EXPECT_EQ(Requests(drvreq::ALLOC_FIFO_BUFFERS), allocs);

        CloseIrqFifoBuffers(h, source);
        const drvreq::IrqConfig closed = Record(source);
        EXPECT_EQ(closed.fifoEnabled, 0);
        EXPECT_EQ(closed.enabled, 0);
        EXPECT_EQ(closed.fifoFirst, open.fifoFirst);
        EXPECT_FALSE(BoardInterruptOn(source));
        EXPECT_EQ(Requests(drvreq::CLOSE_DMAB), dmaFrees + 1);
    }
    EXPECT_EQ(Requests(drvreq::CLOSE_FIFO_BUFFERS), 3u);
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(IrqFifo, BufferIdsOfTheRecordWrapAtEightBits) {
    struct Case {
        uint8_t first, last;
    };
    for (const Case& c : {Case{250, 253}, Case{254, 1}}) {
        daemon.Driver().SetNextFifoBufferId(c.first);
        ASSERT_EQ(Open(7, {}, 4), 4);
        EXPECT_EQ(Record(7).fifoFirst, c.first);
        EXPECT_EQ(Record(7).fifoLast, c.last);
        EXPECT_EQ(Record(7).fifoLastCopy, c.last);
        CloseIrqFifoBuffers(h, 7);
    }
}

// No interrupt function runs: the driver clears each captured flag itself.
TEST_F(IrqFifo, EachEdgeBecomesAnEntryWithTheNamedRegisters) {
    const uint32_t flags = ctrl::DIO_BASE[0] + ctrl::DIO_OUTPUT;  // reads the capture flags
    const uint32_t inputs = ctrl::DIO_BASE[0] + ctrl::DIO_INPUT;
    CaptureRisingEdges(h, 3);
    ASSERT_EQ(Open(3, {flags, inputs}, 8), 8);
    VQ9_InterruptEnable(h, 1);
    for (int i = 0; i < 3; ++i) {
        AdvanceMs(board, 2);
        RisingEdge(board, 3);
    }
    const std::vector<Entry> entries = Fetch(3, 2, 8);
    ASSERT_EQ(entries.size(), 3u);
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].sequence, i + 1);
        EXPECT_EQ(entries[i].micros, 2000 * (i + 1));
        EXPECT_EQ(entries[i].values, (std::vector<uint32_t>{0x0008, 0x0008}));
    }
    EXPECT_EQ(VQ9_DIOCapStatus(h, 0), 0);
    EXPECT_EQ(VQ9_RegRead(h, bridge::IER) & bridge::IRQ_BOARD, bridge::IRQ_BOARD);
    EXPECT_TRUE(Fetch(3, 2, 8).empty());
}

TEST_F(IrqFifo, CounterOverflowsAreCapturedOnePerInterrupt) {
    StartMillisecondOverflows(h);
    ASSERT_EQ(Open(46, {ctrl::STATUS}, 8), 8);
    VQ9_InterruptEnable(h, 1);
    for (int i = 0; i < 5; ++i) AdvanceMs(board, 1);
    const std::vector<Entry> entries = Fetch(46, 1, 8);
    ASSERT_EQ(entries.size(), 5u);
    for (const Entry& e : entries) {
        EXPECT_EQ(e.values[0] & ctrl::STATUS_COUNTER_FLAGS, ctrl::COUNTER_OVERFLOW_FLAG[0]);
    }
    EXPECT_EQ(Sequences(entries), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
}

// Entries the driver moves out with its more-entries status reach the
// caller; the rest come with the next fetches. A full FIFO drops new entries.
TEST_F(IrqFifo, OverfullFifoIsFetchedCompletelyAcrossCalls) {
    CaptureRisingEdges(h, 3);
    ASSERT_EQ(Open(3, {}, 4), 4);  // 8-byte entries
    VQ9_InterruptEnable(h, 1);
    for (int i = 0; i < 6; ++i) RisingEdge(board, 3);

    const uint64_t fetches = Requests(drvreq::FETCH_FIFO_BUFFERS);
    uint8_t small[7];
    EXPECT_EQ(FetchIrqFifoBuffers(h, 3, small, sizeof small), 0u);  // asks for 0 slots
    EXPECT_EQ(Requests(drvreq::FETCH_FIFO_BUFFERS), fetches + 1);

    log.Clear();
    EXPECT_EQ(Sequences(Fetch(3, 0, 3)), (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(
        log.Matching("ClsQ9drv::FetchIrqFifoBuffers: irqId=35 - STATUS_MORE_ENTRIES, ErrCode=0x105")
            .size(),
        1u);
    EXPECT_EQ(Sequences(Fetch(3, 0, 3)), (std::vector<uint32_t>{4}));
    EXPECT_TRUE(Fetch(3, 0, 3).empty());

    RisingEdge(board, 3);
    EXPECT_EQ(Sequences(Fetch(3, 0, 3)), (std::vector<uint32_t>{7}));  // 5 and 6 were dropped
}

// A destination of megabytes has room for more slots than one request
// carries: the fetch asks for as many as fit instead of failing.
TEST_F(IrqFifo, LargeDestinationGetsTheEntries) {
    CaptureRisingEdges(h, 3);
    ASSERT_EQ(Open(3, {}, 4), 4);  // 8-byte entries
    VQ9_InterruptEnable(h, 1);
    for (int i = 0; i < 3; ++i) RisingEdge(board, 3);
    EXPECT_EQ(Sequences(Fetch(3, 0, 1u << 19)), (std::vector<uint32_t>{1, 2, 3}));  // 4 MB
    EXPECT_TRUE(log.Lines().empty());
}

// The transport describes a fetch by its numbers instead of sending its
// record; the driver answers both forms alike, entries and byte counts, and
// counts, fails and logs either as FETCH_FIFO_BUFFERS.
TEST_F(IrqFifo, FetchDescribedByItsNumbersAnswersAsItsRecord) {
    namespace pf = vq9platform;
    StartMillisecondOverflows(h);
    ASSERT_EQ(Open(46, {ctrl::STATUS}, 8), 8);  // 12-byte entries
    VQ9_InterruptEnable(h, 1);
    for (int i = 0; i < 5; ++i) AdvanceMs(board, 1);
    const pf::DeviceHandle raw = pf::OpenDevice(daemon.Server().BoardPath(0));
    ASSERT_NE(raw, pf::kInvalidDevice);
    const uint32_t irqId = drvreq::kBoardIrqBase + 46;
    auto sequenceAt = [](const uint8_t* entry) {
        uint32_t s;
        std::memcpy(&s, entry, 4);
        return s;
    };

    // The record itself, two slots: entries 1 and 2, more remain.
    std::vector<uint8_t> record(drvreq::FetchHeaderBytes(2) + 2 * 12);
    const drvreq::FetchFifoHeader head{irqId, 2};
    std::memcpy(record.data(), &head, sizeof head);
    for (uint32_t i = 0; i < 2; ++i) {
        drvreq::FifoSlotDescriptor slot{};
        slot.entrySize = 12;
        std::memcpy(&record[drvreq::FetchHeaderBytes(i)], &slot, sizeof slot);
    }
    uint32_t returned = 0;
    EXPECT_FALSE(pf::SendRequest(raw, drvreq::FETCH_FIFO_BUFFERS, record.data(),
                                 uint32_t(record.size()), record.data(), uint32_t(record.size()),
                                 &returned));
    EXPECT_EQ(pf::LastError(), drvreq::kStatusMoreEntries);
    EXPECT_EQ(returned, drvreq::FetchHeaderBytes(2) + 24);
    EXPECT_EQ(sequenceAt(&record[drvreq::FetchHeaderBytes(2) + 12]), 2u);

    struct Case {
        uint32_t irqId, slots, entrySize;
        bool ok;
        uint32_t error, returned;
        std::vector<uint32_t> sequences;
    };
    const Case cases[] = {
        {irqId, 2, 12, false, drvreq::kStatusMoreEntries, drvreq::FetchHeaderBytes(2) + 24, {3, 4}},
        {irqId, 8, 12, true, 0, drvreq::FetchHeaderBytes(8) + 12, {5}},
        {irqId, 1u << 16, 12, true, 0, drvreq::FetchHeaderBytes(1u << 16), {}},  // empty
        {irqId, 8, 16, false, EINVAL, 0, {}},      // not the run's entry size
        {irqId + 1, 8, 12, false, ENOENT, 0, {}},  // no run captures that source
    };
    const uint64_t before = Requests(drvreq::FETCH_FIFO_BUFFERS);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.slots);
        std::vector<uint8_t> entries(size_t{c.slots} * c.entrySize);
        EXPECT_EQ(
            pf::FetchFifoEntries(raw, c.irqId, c.slots, c.entrySize, entries.data(), &returned),
            c.ok);
        if (!c.ok) {
            EXPECT_EQ(pf::LastError(), c.error);
        }
        EXPECT_EQ(returned, c.returned);
        for (size_t i = 0; i < c.sequences.size(); ++i) {
            EXPECT_EQ(sequenceAt(&entries[i * c.entrySize]), c.sequences[i]);
        }
    }
    EXPECT_EQ(Requests(drvreq::FETCH_FIFO_BUFFERS), before + std::size(cases));

    daemon.Driver().FailRequests(drvreq::FETCH_FIFO_BUFFERS, EIO);
    uint8_t entry[12];
    EXPECT_FALSE(pf::FetchFifoEntries(raw, irqId, 1, 12, entry, &returned));
    EXPECT_EQ(pf::LastError(), uint32_t{EIO});
    daemon.Driver().FailRequests(drvreq::FETCH_FIFO_BUFFERS, 0);
    pf::CloseDevice(raw);
}

TEST_F(IrqFifo, ListTooLongForAnEntrySizeIsRefused) {
    const uint32_t words[1] = {ctrl::STATUS};  // never read: the count is refused first
    int32_t fifos = 4;
    OpenIrqFifoBuffers(h, 3, words, 0x3FFFFFFE, &fifos);  // 8 + 4 * count wraps to 0
    EXPECT_EQ(fifos, -1);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(Open(3, {}, 2), 2);  // nothing was stored at the index
}

TEST_F(IrqFifo, IndexOutOfRangeOrWithoutASetChangesNothing) {
    EXPECT_EQ(Open(52, {1, 2}, 4), -1);
    uint8_t buf[64];
    EXPECT_EQ(FetchIrqFifoBuffers(h, 52, buf, sizeof buf), 0u);
    EXPECT_EQ(FetchIrqFifoBuffers(h, 8, buf, sizeof buf), 0u);
    CloseIrqFifoBuffers(h, 8);
    CloseIrqFifoBuffers(h, 52);
    for (uint32_t code : {drvreq::ALLOC_DMAB, drvreq::FETCH_FIFO_BUFFERS, drvreq::IRQ_WRITE}) {
        EXPECT_EQ(Requests(code), code == drvreq::ALLOC_DMAB ? 2u : 0u);  // the board's own two
    }

    int32_t untouched = 4;
    OpenIrqFifoBuffers(1, 3, nullptr, 0, &untouched);  // no board on handle 1
    EXPECT_EQ(untouched, 4);
}

TEST_F(IrqFifo, SetsThatTheDriverRefusesStayUntilClosed) {
    // No FIFO buffers: logged, source and board interrupt untouched, the
    // source buffer kept until the close.
    daemon.Driver().FailRequests(drvreq::ALLOC_FIFO_BUFFERS, ENOSPC);
    EXPECT_EQ(Open(5, {ctrl::STATUS}, 4), 4);
    daemon.Driver().FailRequests(drvreq::ALLOC_FIFO_BUFFERS, 0);
    EXPECT_EQ(log.Matching("ClsQ9drv::AllocFifoBuffers: dmaSrcAddr=0x").size(), 1u);
    EXPECT_EQ(Record(5).fifoEnabled, 0);
    EXPECT_FALSE(BoardInterruptOn(5));
    EXPECT_EQ(Open(5, {}, 2), 4);
    uint8_t buf[64];
    EXPECT_EQ(FetchIrqFifoBuffers(h, 5, buf, sizeof buf), 0u);
    EXPECT_EQ(log.Matching("ClsQ9drv::FetchIrqFifoBuffers: ERROR, irqId=37, ").size(), 1u);
    VQ9_DIOIntEnableSet(h, 0, 0x0020);  // the application's own enable goes with the set
    const uint64_t dmaFrees = Requests(drvreq::CLOSE_DMAB);
    CloseIrqFifoBuffers(h, 5);
    EXPECT_FALSE(BoardInterruptOn(5));
    EXPECT_EQ(Requests(drvreq::CLOSE_DMAB), dmaFrees + 1);
    EXPECT_EQ(Requests(drvreq::CLOSE_FIFO_BUFFERS), 0u);

    // No source buffer.
    daemon.Driver().FailRequests(drvreq::ALLOC_DMAB, ENOMEM);
    EXPECT_EQ(Open(6, {1}, 4), 4);
    daemon.Driver().FailRequests(drvreq::ALLOC_DMAB, 0);
    EXPECT_EQ(log.Matching("VQ9IntrFifoBufSet(): DMA alloc size err: req=12, actual=0").size(), 1u);
    CloseIrqFifoBuffers(h, 6);
    EXPECT_EQ(Requests(drvreq::CLOSE_DMAB), dmaFrees + 1);

    // A close the driver refuses still deletes the set.
    ASSERT_EQ(Open(7, {}, 4), 4);
    const int32_t id = Record(7).fifoFirst;
    daemon.Driver().FailRequests(drvreq::CLOSE_FIFO_BUFFERS, EINVAL);
    CloseIrqFifoBuffers(h, 7);
    daemon.Driver().FailRequests(drvreq::CLOSE_FIFO_BUFFERS, 0);
    EXPECT_EQ(log.Matching("ClsQ9drv::CloseFifoBuffers: fifoBufId=" + std::to_string(id)).size(),
              1u);
    const uint64_t allocs = Requests(drvreq::ALLOC_FIFO_BUFFERS);
    EXPECT_EQ(Open(7, {}, 2), 2);
    EXPECT_EQ(Requests(drvreq::ALLOC_FIFO_BUFFERS), allocs + 1);
}

// Opens, fetches and closes of one index from several threads: never two
// sets for the index, never a fetch on a set being deleted.
TEST_F(IrqFifo, ConcurrentOpenFetchAndCloseOfOneIndex) {
    CaptureRisingEdges(h, 9);
    VQ9_InterruptEnable(h, 1);
    auto worker = [this](int seed) {
        uint8_t buf[64];
        for (int i = 0; i < 60; ++i) {
            switch ((i + seed) % 3) {
                case 0:
                    Open(9, {ctrl::STATUS}, 4);
                    break;
                case 1:
                    FetchIrqFifoBuffers(h, 9, buf, sizeof buf);
                    break;
                default:
                    CloseIrqFifoBuffers(h, 9);
                    break;
            }
        }
    };
    std::thread a(worker, 0), b(worker, 1), c(worker, 2);
    for (int i = 0; i < 20; ++i) RisingEdge(board, 9);
    a.join();
    b.join();
    c.join();
    CloseIrqFifoBuffers(h, 9);

    EXPECT_EQ(Requests(drvreq::ALLOC_FIFO_BUFFERS), Requests(drvreq::CLOSE_FIFO_BUFFERS));
    EXPECT_EQ(Requests(drvreq::ALLOC_DMAB) - Requests(drvreq::CLOSE_DMAB), 2u);
    EXPECT_TRUE(log.Matching("ERROR").empty());
}

}  // namespace
