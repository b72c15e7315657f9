// The I2C master and the EEPROM: transfer words, acknowledge polling through
// the write cycle, failures, and the EEPROM image.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "eeprom.h"
#include "sim_fixture.h"

using namespace bridge;
using vq9sim::Eeprom;
using vq9sim::TraceEvent;

namespace {

// Both helpers stage a value and then write kUploadI2c to MC2 to hand it to the I2C engine.
// Transfer reads I2C_TRANSFER straight back, so the returned word carries the busy and error bits
// and, on a read, the received byte.
class I2cTest : public SimTest {
  protected:
    // One handshake as the library makes it; returns the transfer word after it.
    uint32_t Transfer(uint32_t word) {
        Write(I2C_TRANSFER, word);
        Write(MC2, kUploadI2c);
        return Read(I2C_TRANSFER);
    }
    void Status(uint32_t status) {
        Write(I2C_STATUS, status);
        Write(MC2, kUploadI2c);
    }
    static constexpr uint32_t kUploadI2c = 0x00010001;
};

TEST_F(I2cTest, WrittenByteIsPolledThroughTheWriteCycleAndReadBack) {
    // The word writes data 0x7F to address 0x41, as the check of EepromBytes()[0x41] below
    // confirms; on success it comes back unchanged.
    EXPECT_EQ(Transfer(0xA0417FE4), 0xA0417FE4u) << "write: start, continue, stop";
    int naks = 0;
    // While the EEPROM is in its write cycle, the address poll comes back with I2C_ERROR, and each
    // such poll counts as one NAK. The assertion stops a model that never acknowledges instead of
    // letting the loop run forever.
    while (Transfer(0xA04100D0) & I2C_ERROR) {
        Status(0x480);  // abort and clock select between polls, as the library does
        Status(0x400);
        ASSERT_LT(++naks, 100);
    }
    EXPECT_EQ(naks, Eeprom::kWriteCycleNaks);
    EXPECT_EQ(board.EepromBytes()[0x41], 0x7F);

    EXPECT_EQ(Transfer(0xA04100D0), 0xA04100D0u) << "select the address";
    // The transfer before this one set the address to 0x41, so the read returns the 0x7F written
    // above.
    EXPECT_EQ(Transfer(0xA10000D0), 0xA17F00D0u) << "the byte arrives in bits 23-16";
    // The upload bit reads as set once the engine has completed the handshake; in the stuck-engine
    // test it stays clear.
    EXPECT_EQ(Read(MC2) & MC2_UPLOAD_I2C, MC2_UPLOAD_I2C);

    EXPECT_EQ(Events(TraceEvent::Kind::I2cTransfer).back(),
              (TraceEvent{TraceEvent::Kind::I2cTransfer, 0xA10000D0, 0xA17F00D0}));
    EXPECT_TRUE(board.Errors().empty()) << ::testing::PrintToString(Errors());
}

TEST_F(I2cTest, StatusUploadsDoNotRepeatTheLastTransfer) {
    Transfer(0xA0100AE4);
    // Clearing the trace leaves only what the two status uploads record.
    board.GetTrace().Clear();
    Status(0x480);
    Status(0x400);
    for (const auto& e : board.GetTrace().Events()) {
        EXPECT_NE(e.kind, TraceEvent::Kind::I2cTransfer);
    }
    EXPECT_EQ(Read(I2C_TRANSFER) & (I2C_BUSY | I2C_ERROR), 0u);
}

TEST_F(I2cTest, MissingAcknowledgeSetsTheErrorBit) {
    struct Case {
        const char* what;
        uint32_t word;
        bool noAck;
    };
    // The first case addresses a device the board does not have, and the second injects a missing
    // acknowledge at the EEPROM's own address. Both must end with busy clear and error set.
    for (const Case& c : {Case{"no device at 0xA8", 0xA84000D0, false},
                          Case{"EEPROM does not answer", 0xA04000D0, true}}) {
        SCOPED_TRACE(c.what);
        board.GetFaults().i2cNoAck = c.noAck;
        EXPECT_EQ(Transfer(c.word) & (I2C_BUSY | I2C_ERROR), I2C_ERROR);
    }
    EXPECT_TRUE(board.Errors().empty()) << "a missing acknowledge is no fault of the sequence";
}

TEST_F(I2cTest, StrappedAddressAnswersInstead) {
    // After strapping, the old address 0xA0 is refused and 0xA8 answers. The read through 0xA9
    // then returns the byte at 0x40 in bits 23-16, which the default image holds as 0x80.
    board.SetEepromDeviceAddress(0xA8);
    EXPECT_EQ(Transfer(0xA04000D0) & I2C_ERROR, I2C_ERROR);
    EXPECT_EQ(Transfer(0xA84000D0) & I2C_ERROR, 0u);
    EXPECT_EQ(Transfer(0xA90000D0), 0xA98000D0u);
}

TEST_F(I2cTest, StuckEngineNeverCompletesTheUpload) {
    board.GetFaults().i2cStuck = true;
    Transfer(0xA04000D0);
    EXPECT_EQ(Read(MC2) & MC2_UPLOAD_I2C, 0u);
}

TEST_F(I2cTest, MalformedWordsAreRecorded) {
    EXPECT_EQ(Transfer(0xA0400090) & I2C_ERROR, I2C_ERROR);  // continue, stop: no start
    EXPECT_TRUE(HasError("without a start condition")) << ::testing::PrintToString(Errors());
    Transfer(0xA0000000);
    EXPECT_TRUE(HasError("has no byte"));
}

TEST(EepromImage, DefaultsAndFileRoundTrip) {
    Eeprom e;
    // The default image holds 0x80 at these addresses and 0xFF elsewhere; the samples sit on both
    // sides of each run of 0x80.
    for (int a : {0x40, 0x42, 0x50, 0x53, 0x60, 0x63}) EXPECT_EQ(e.Contents()[a], 0x80) << a;
    for (int a : {0x00, 0x43, 0x4F, 0x54, 0xFF}) EXPECT_EQ(e.Contents()[a], 0xFF) << a;

    Eeprom::Bytes bytes;
    // i * 7 truncated to a byte gives a pattern unlike the defaults: index 40 gives 280, stored as
    // 24.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    e.SetContents(bytes);
    const std::string path = ::testing::TempDir() + "eeprom_image.bin";
    ASSERT_TRUE(e.Save(path));
    Eeprom loaded;
    ASSERT_TRUE(loaded.Load(path));
    EXPECT_EQ(loaded.Contents(), bytes);

    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fputs("short", f);
    std::fclose(f);
    // A five-byte file is refused, and the failed load leaves the earlier contents in place.
    EXPECT_FALSE(loaded.Load(path)) << "an image is exactly 256 bytes";
    EXPECT_EQ(loaded.Contents(), bytes);
    std::remove(path.c_str());
}

// The library's own I2CWrite and I2CRead must round-trip the byte with no error counted by either
// the library or the model.
TEST_F(StartedBoardTest, LibraryWritesAndReadsTheEeprom) {
    core.I2CWrite(0x10, 0x5A);
    EXPECT_EQ(core.I2CRead(0x10), 0x5A);
    EXPECT_EQ(core.GetErrors(), 0u);
    EXPECT_EQ(board.EepromBytes()[0x10], 0x5A);
    EXPECT_EQ(board.ErrorCount(), 0u) << ::testing::PrintToString(Errors());
}

}  // namespace
