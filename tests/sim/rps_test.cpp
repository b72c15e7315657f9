// RPS task 1 and the ADC: programs run up to their next pause, results come
// one conversion late, and faulty programs stop with a recorded error.
#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "adc.h"
#include "sim_fixture.h"

using namespace bridge;
using vq9sim::Adc;
using vq9sim::AnalogSource;

namespace {

// Places the opcode above OP_SHIFT and ORs in the argument, which must fit below that shift so the
// opcode stays intact.
uint32_t Op(uint32_t op, uint32_t arg = 0) {
    return (op << rps::OP_SHIFT) | arg;
}
// A write of one register: the count sits at REG_COUNT_SHIFT and the register is given as a word
// index, so byte offset 0x10 becomes 4.
uint32_t WriteOne(uint32_t offset) {
    return Op(rps::OP_WRITE, (1 << rps::REG_COUNT_SHIFT) | offset / 4);
}
// Stores the one register at SERIAL_IN0; the bus address to store to follows as the next program
// word.
const uint32_t kStoreAdc = Op(rps::OP_STORE, (1 << rps::REG_COUNT_SHIFT) | SERIAL_IN0 / 4);

// A program in a DMA buffer of the board, built as the library builds its scans.
class Program {
  public:
    // The 4096-byte DMA buffer has room for 1024 instruction words.
    explicit Program(vq9sim::Board& board) : board_(board), grant_(*board.AllocDma(4096)) {}

    uint32_t Base() const { return grant_.physAddr; }
    // The bus address the next added word will get.
    uint32_t Here() const { return Base() + 4 * static_cast<uint32_t>(words_.size()); }
    void Add(std::initializer_list<uint32_t> words) { words_.insert(words_.end(), words); }
    // Mirrors the fixture's CtrlWrite (command, data, DEBI upload), with a control on DEBI_DONE
    // before the upload and a pause on DEBI_DONE after it, so the next step starts only once the
    // transfer has finished.
    void DebiWrite(uint16_t address, uint16_t value) {
        Add({WriteOne(DEBI_COMMAND), DEBI_CMD_WRITE | address, WriteOne(DEBI_AD), value,
             Op(rps::OP_CONTROL, rps::COND_DEBI_DONE), Op(rps::OP_UPLOAD, MC2_UPLOAD_DEBI),
             Op(rps::OP_PAUSE, rps::COND_DEBI_DONE)});
    }
    // Each jump targets Here() + 8, evaluated before its two words are added, which is the word
    // just after the jump's own target word. The jumps therefore only spend time: with an empty
    // program at 0x1000, the jump sits at 0x1000 and lands at 0x1008.
    void Settle(int jumps) {
        for (int j = 0; j < jumps; ++j) Add({Op(rps::OP_JUMP), Here() + 8});
    }
    // Two GPIO_CTRL writes with a plain control between them; in a scan this comes right before
    // Store, whose pause waits for a conversion.
    void Pulse() {
        Add({WriteOne(GPIO_CTRL), 0x10004000, Op(rps::OP_CONTROL), WriteOne(GPIO_CTRL),
             0x10005000});
    }
    // Waits for a conversion, then stores SERIAL_IN0 to busAddr; the scan test shows that the word
    // written here holds the result of the entry selected before.
    void Store(uint32_t busAddr) {
        Add({Op(rps::OP_PAUSE, rps::COND_CONVERSION), kStoreAdc, busAddr});
    }

    // Loads the program and starts the task at its first word.
    void Load() {
        // Copies the words to the start of the buffer and points RPS_ADDR1 at its bus address. MC1
        // is then written under its write enable, first with the task bit clear and then with it
        // set, so the task is stopped before it starts at the first word.
        board_.WriteDma(grant_.id, 0, words_.data(), static_cast<uint32_t>(4 * words_.size()));
        board_.WriteReg(RPS_ADDR1, Base());
        board_.WriteReg(MC1, MC1_RPS1 << kWriteEnableShift);
        board_.WriteReg(MC1, (MC1_RPS1 << kWriteEnableShift) | MC1_RPS1);
    }

  private:
    vq9sim::Board& board_;
    vq9sim::DmaGrant grant_;
    std::vector<uint32_t> words_;
};

// The entry goes to the high byte; the low byte is 0xF0 when entry bit 4 is set and 0xA0
// otherwise, so 0x17 gives 0x17F0 and 0x8F gives 0x8FA0.
uint16_t Select(uint8_t entry) {
    return static_cast<uint16_t>((entry << 8) | ((entry & 0x10) ? 0xF0 : 0xA0));
}

class RpsTest : public SimTest {
  protected:
    Program program{board};
    // The buffer the scan stores its results into, one word each.
    vq9sim::DmaGrant analog = *board.AllocDma(4096);

    // A scan program for `entries`, results from analog buffer word 0.
    void BuildScan(const std::vector<uint8_t>& entries) {
        // The task waits here until Scan raises the start signal, and the jump at the end returns
        // it to this pause.
        program.Add({Op(rps::OP_PAUSE, rps::COND_START)});
        program.DebiWrite(0x84, 0x00F0);
        // k counts the stored words; store k, made after entry k has been pulsed, holds the result
        // of the entry before it.
        uint32_t k = 0;
        for (uint8_t e : entries) {
            program.DebiWrite(0x84, Select(e));
            program.DebiWrite(0x86, Select(e));
            program.Settle(3);
            program.Pulse();
            program.Store(analog.physAddr + 4 * k++);
        }
        // After the last entry, two plain controls and a pulse make the closing conversion, stored
        // as word n for n entries. The control on COND_START then clears the start signal before
        // the jump back.
        program.Add({Op(rps::OP_CONTROL), Op(rps::OP_CONTROL)});
        program.Pulse();
        program.Store(analog.physAddr + 4 * k);
        program.Add({Op(rps::OP_CONTROL, rps::COND_START), Op(rps::OP_JUMP), program.Base()});
        program.Load();
    }
    // Sets MC2_ADC_START under its write enable, which releases the task's first pause.
    void Scan() { Write(MC2, (MC2_ADC_START << kWriteEnableShift) | MC2_ADC_START); }
    std::vector<uint32_t> AnalogWords(int n) {
        std::vector<uint32_t> w(n);
        board.ReadDma(analog.id, 0, w.data(), 4 * n);
        return w;
    }
};

// The data word the ADC model gives for a steady input of `volts`.
uint32_t Word(double volts) {
    return Adc::DataWord(Adc::Code(volts));
}

TEST_F(RpsTest, ThreeEntryScanStoresEachResultOneConversionLate) {
    board.SetAnalogInput(2, AnalogSource::Constant(1.25));
    board.SetAnalogInput(7, AnalogSource::Constant(-2.5));
    board.SetAnalogInput(15, AnalogSource::Constant(5.0));
    // The low four bits of an entry pick the input, so 0x02, 0x17 and 0x8F read inputs 2, 7 and
    // 15.
    BuildScan({0x02, 0x17, 0x8F});
    // Once loaded, the task is running and waits at its first pause.
    EXPECT_EQ(Read(MC1) & MC1_RPS1, MC1_RPS1);
    board.GetTrace().Clear();

    Scan();
    EXPECT_EQ(Read(MC2) & MC2_ADC_START, 0u) << "the program clears the start signal";
    // Word 0 holds the conversion before the scan; word k the entry k - 1.
    EXPECT_EQ(AnalogWords(4), (std::vector<uint32_t>{0, Word(1.25), Word(-2.5), Word(5.0)}));
    // -2.5 V on a 10 V full scale is code -8192, which is 0xE000, and the data word carries it in
    // its high half.
    EXPECT_EQ(Word(-2.5), 0xE0000000u);

    // The sequencer's DEBI uploads reach the controller like the host's.
    std::vector<std::pair<uint32_t, uint32_t>> selects;
    // In a CtrlWrite event, a is the controller address and b the value; one initial write plus
    // two per entry give seven events.
    for (const auto& e : board.GetTrace().Events()) {
        if (e.kind == vq9sim::TraceEvent::Kind::CtrlWrite) selects.emplace_back(e.a, e.b);
    }
    EXPECT_EQ(selects, (std::vector<std::pair<uint32_t, uint32_t>>{{0x84, 0x00F0},
                                                                   {0x84, 0x02A0},
                                                                   {0x86, 0x02A0},
                                                                   {0x84, 0x17F0},
                                                                   {0x86, 0x17F0},
                                                                   {0x84, 0x8FA0},
                                                                   {0x86, 0x8FA0}}));

    // The task waits at its first pause for the next scan, whose word 0 is
    // the closing conversion of the first.
    board.SetAnalogInput(2, AnalogSource::Constant(-1.25));
    // Word 0 now holds the 5.0 V from input 15, the closing conversion of the first scan, and word
    // 1 shows the changed input 2.
    Scan();
    EXPECT_EQ(AnalogWords(4),
              (std::vector<uint32_t>{Word(5.0), Word(-1.25), Word(-2.5), Word(5.0)}));
    EXPECT_TRUE(board.Errors().empty()) << ::testing::PrintToString(Errors());
}

TEST_F(RpsTest, WrongJumpTargetIsARecordedBusErrorNotAHang) {
    // The jump sends the task to 0x1000, where the fetch fails. The task stops instead of hanging,
    // and since it never reached its closing control, the start signal stays set.
    program.Add({Op(rps::OP_PAUSE, rps::COND_START), Op(rps::OP_JUMP), 0x00001000});
    program.Load();
    Scan();
    EXPECT_EQ(Read(MC1) & MC1_RPS1, 0u) << "the task stops";
    EXPECT_EQ(Read(MC2) & MC2_ADC_START, MC2_ADC_START);
    EXPECT_TRUE(HasError("bus error fetching an instruction at 0x1000"))
        << ::testing::PrintToString(Errors());
}

TEST_F(RpsTest, FaultyProgramsStopWithARecordedError) {
    struct Case {
        std::vector<uint32_t> words;
        const char* error;
    };
    constexpr uint32_t kSelf = 0xFFFFFFFF;  // stands for the program's own address
    const std::vector<Case> cases = {
        {{Op(rps::OP_JUMP), kSelf}, "without pausing"},
        {{0x30000000}, "not understood"},
        {{Op(rps::OP_PAUSE)}, "not understood"},                    // a pause on nothing
        {{Op(rps::OP_WRITE, GPIO_CTRL / 4), 0}, "not understood"},  // no register
        {{Op(rps::OP_STORE, (2 << rps::REG_COUNT_SHIFT) | 0x50), 0}, "not understood"},
        {{kStoreAdc, 0x00002000}, "bus error storing"},
    };
    // Each case loads into a fresh Program, and errors are cleared first so HasError sees only
    // this case's errors. These programs have no opening pause, so Load alone runs them until they
    // fail.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        board.ClearErrors();
        Program p(board);
        // kSelf is replaced by the program's own base, making a jump to itself that never pauses.
        for (uint32_t w : c.words) p.Add({w == kSelf ? p.Base() : w});
        p.Load();
        EXPECT_EQ(Read(MC1) & MC1_RPS1, 0u);
        EXPECT_TRUE(HasError(c.error)) << ::testing::PrintToString(Errors());
    }
}

TEST_F(RpsTest, StuckDebiKeepsTheProgramAtItsPause) {
    // BuildScan leaves the task at its start pause before the fault is set, so the stuck DEBI
    // first matters at the scan's first DEBI transfer, whose pause on DEBI_DONE then never
    // releases.
    BuildScan({0x80});
    board.GetFaults().debiStuck = true;
    Scan();
    EXPECT_EQ(Read(MC2) & MC2_ADC_START, MC2_ADC_START) << "the scan never ends";
    EXPECT_EQ(Read(PSR) & PSR_DEBI_BUSY, PSR_DEBI_BUSY);
    EXPECT_EQ(Read(MC1) & MC1_RPS1, MC1_RPS1) << "waiting is not a fault";
    EXPECT_TRUE(board.Errors().empty());
}

TEST_F(StartedBoardTest, LibraryScansAndSingleConversionsReadTheInputs) {
    const double volts[] = {0.5, -9.0, 3.3};
    board.SetAnalogInput(3, AnalogSource::Constant(volts[0]));
    board.SetAnalogInput(10, AnalogSource::Constant(volts[1]));
    board.SetAnalogInput(5, AnalogSource::Constant(volts[2]));
    const uint8_t list[] = {0x03, 0x1A, 0x85};
    // ResetADC takes the entry list, and ReadADC returns one 16-bit code per entry in list order;
    // the codes are compared as signed values.
    core.ResetADC(list);
    uint16_t results[3] = {};
    core.ReadADC(results);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(static_cast<int16_t>(results[k]), Adc::Code(volts[k])) << "entry " << k;
    }
    // A single conversion of entry 0x0A reads input 10.
    EXPECT_EQ(static_cast<int16_t>(core.ReadADCSingle(0x0A)), Adc::Code(-9.0));
    EXPECT_EQ(board.ErrorCount(), 0u) << ::testing::PrintToString(Errors());
}

TEST(AdcScaling, TenVoltsFullScaleClippedAtTheEnds) {
    // One code step is 10 V / 32768. +10 V would be 32768, past the int16 range, so it clips to
    // 32767, and -12 V clips to -32768. DataWord puts the code's 16 bits in the high half, so -1
    // gives 0xFFFF0000.
    EXPECT_EQ(Adc::Code(0.0), 0);
    EXPECT_EQ(Adc::Code(10.0 / 32768), 1);
    EXPECT_EQ(Adc::Code(-10.0), -32768);
    EXPECT_EQ(Adc::Code(10.0), 32767);
    EXPECT_EQ(Adc::Code(-12.0), -32768);
    EXPECT_EQ(Adc::DataWord(-1), 0xFFFF0000u);
}

}  // namespace
