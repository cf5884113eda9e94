// KV3301 receive path: crafted transfers into a descriptor list, the status words they leave,
// the device's lengths checked against the transfer and the buffer, and the filters.
#include "kv3301_unit.h"
#include "kyr_hal/kyr_desc.h"

namespace kv3301test {
namespace {

constexpr ULONG kBufSize = 256;

// Three descriptors chained 0 to 1 to 2 with a null end, handed to the receive path as its list. A
// test that needs more than three frames must call kv3301SetRxDP again, since a used descriptor is
// not reused by itself.
struct Rx : Kv3301Unit {
  kyr_desc ring[3]{};
  Bytes bufs[3];
  Rx() {
    for (int i = 0; i < 3; i++) {
      // The 0xEE fill covers all 272 bytes, while the descriptor is told of 256. A write past the
      // frame, or past the buffer, therefore shows up as a changed byte.
      bufs[i].assign(kBufSize + 16, 0xEE);  // 16 guard bytes past the buffer size
      ring[i].ds_vdata = bufs[i].data();
      kyr_hal_setup_rx_desc(ah, &ring[i], kBufSize, 0);
      ring[i].ds_next = i < 2 ? &ring[i + 1] : nullptr;
    }
    kv3301SetRxDP(ah, &ring[0]);
  }
  // The transfer is taken by value, so the receive path gets a writable copy that lives only for
  // the call; the frame has to be copied into a descriptor's buffer before it returns.
  void Recv(Bytes t) { kv3301RecvData(ah, t.data(), static_cast<USHORT>(t.size())); }
};

// A receive transfer: {type, flags, BE L}, then the frame and the 64-byte block (or the block first).
struct Block {
  std::uint32_t result = 0, length = 0, signal = 40, decrypt = 0;
};
// Builds one transfer. With the defaults, a 34-byte frame gives L = 34 + 64 = 98 and a transfer of
// 4 + 98 = 102 bytes. l_override makes L disagree with the real size, and extra adds zero bytes
// that L does not count.
Bytes Xfer(const Bytes& frame, Block b, UCHAR type = 0, UCHAR flags = 1, int l_override = -1, std::size_t extra = 0) {
  Bytes block(64, 0);
  // Words are stored big-endian: length 34 in word 6 puts 0, 0, 0, 34 in block bytes 24 to 27.
  auto put = [&](int word, std::uint32_t v) {
    for (int i = 0; i < 4; i++) block[4 * word + i] = static_cast<UCHAR>(v >> (24 - 8 * i));
  };
  put(3, b.result);
  put(6, b.length);
  put(9, b.signal);
  put(13, b.decrypt);
  put(0, 0xA5A5A5A5);  // words the driver does not use
  std::size_t l = frame.size() + 64;
  // Negative means no override, so an override of 0 would still be a length of its own.
  if (l_override >= 0) l = static_cast<std::size_t>(l_override);
  Bytes t = {type, flags, static_cast<UCHAR>(l >> 8), static_cast<UCHAR>(l)};
  // Flag bit 2 puts the block ahead of the frame. Bit 1 alone keeps the frame first, and flags 0
  // is the case expected to be refused as no frame.
  if (flags & 2) {
    t.insert(t.end(), block.begin(), block.end());
    t.insert(t.end(), frame.begin(), frame.end());
  } else {
    t.insert(t.end(), frame.begin(), frame.end());
    t.insert(t.end(), block.begin(), block.end());
  }
  t.insert(t.end(), extra, 0);
  return t;
}

// Each byte differs from its neighbours, so a copy from the wrong offset is seen. The value wraps
// at index 240, where 0x10 + 240 becomes 0.
Bytes Frame(std::size_t n) {
  Bytes f(n);
  for (std::size_t i = 0; i < n; i++) f[i] = static_cast<UCHAR>(0x10 + i);
  return f;
}

struct RxCase {
  const char* name;
  Bytes transfer;
  // When false, the transfer must leave the list and the descriptor alone, and the fields below
  // are not looked at. A malformed transfer that still uses a descriptor has this true, with
  // status0 and copied at 0.
  bool consumed;           // the descriptor was used
  std::uint32_t status0, status1;
  std::size_t copied;      // frame bytes expected in the buffer (from the frame's start)
};

// Expected status0 is the frame length with the signal from bit 20 up: 34 bytes at signal 8 give
// 34 | 5 << 20. Signal 72 gives 45 and 80 still gives 45. Bit 0 of status1 is set in every
// consumed case; the other bits tell a good frame (0x3) from CRC (0x5), decrypt (0x9), PHY (0x11)
// and MIC (0x21) errors. With result 0, the decrypt word can still turn a good frame into an
// error.
std::vector<RxCase> RxCases() {
  Bytes f34 = Frame(34);
  // The 68 is the 4-byte header plus the 64-byte block, so the whole transfer comes to 4201 bytes.
  Bytes big(4201 - 68, 0);
  return {
      {"TooShortDropped", Bytes(85, 0), false, 0, 0, 0},
      // An ACK with its FCS makes a transfer of 82 bytes, 17 frame bytes one of 85: both under 86.
      {"AckTransferDropped", Xfer(Frame(14), {0, 14, 8, 0}), false, 0, 0, 0},
      {"SeventeenFrameBytesDropped", Xfer(Frame(17), {0, 17, 8, 0}), false, 0, 0, 0},
      {"EighteenFrameBytesAreTheShortest", Xfer(Frame(18), {0, 18, 8, 0}), true, 18u | 5u << 20, 0x3, 18},
      {"TooLongDropped", Xfer(big, {0, 0, 0, 0}), false, 0, 0, 0},
      {"NotAFrameIsACrcError", Xfer(Frame(18), {}, 0, 0), true, 0, 0x5, 0},
      {"OtherTypeIsACrcError", Xfer(Frame(18), {}, 1, 1), true, 0, 0x5, 0},
      {"Received", Xfer(f34, {0, 34, 72, 0}), true, 34u | 45u << 20, 0x3, 34},
      {"SignalCappedAt45", Xfer(f34, {0, 34, 80, 0}), true, 34u | 45u << 20, 0x3, 34},
      {"SignalEightGivesFive", Xfer(f34, {0, 34, 8, 0}), true, 34u | 5u << 20, 0x3, 34},
      {"Crc1", Xfer(f34, {1, 34, 8, 0}), true, 34u | 5u << 20, 0x5, 34},
      {"Crc2", Xfer(f34, {2, 34, 8, 0}), true, 34u | 5u << 20, 0x5, 34},
      {"Phy", Xfer(f34, {3, 34, 8, 0}), true, 34u | 5u << 20, 0x11, 34},
      {"Decrypt", Xfer(f34, {4, 34, 8, 0}), true, 34u | 5u << 20, 0x9, 34},
      {"Mic", Xfer(f34, {5, 34, 8, 0}), true, 34u | 5u << 20, 0x21, 34},
      {"CrcSixAndAbove", Xfer(f34, {9, 34, 8, 0}), true, 34u | 5u << 20, 0x5, 34},
      {"ReceivedWithDecryptError", Xfer(f34, {0, 34, 8, 1}), true, 34u | 5u << 20, 0x9, 34},
      {"ReceivedWithMicError", Xfer(f34, {0, 34, 8, 2}), true, 34u | 5u << 20, 0x21, 34},
      {"StatusFirstDeliversTheFrame", Xfer(f34, {0, 34, 8, 0}, 0, 3), true, 34u | 5u << 20, 0x3, 34},
      {"ShorterLengthThanTheBlockIsACrcError", Xfer(f34, {0, 34, 8, 0}, 0, 1, 40), true, 0, 0x5, 0},
      {"LengthPastTheTransferIsACrcError", Xfer(f34, {0, 34, 8, 0}, 0, 1, 200), true, 0, 0x5, 0},
      {"FrameLengthPastTheFrameIsACrcError", Xfer(f34, {0, 35, 8, 0}), true, 0, 0x5, 0},
      {"FrameLengthPastTheBufferIsACrcError",
       Xfer(Frame(kBufSize + 8), {0, kBufSize + 8, 8, 0}), true, 0, 0x5, 0},
      {"FrameOfTheBufferSizeFits", Xfer(Frame(kBufSize), {0, kBufSize, 8, 0}), true, kBufSize | 5u << 20, 0x3,
       kBufSize},
      {"TrailingBytesAfterTheBlockAreIgnored", Xfer(f34, {0, 34, 8, 0}, 0, 1, -1, 7), true, 34u | 5u << 20, 0x3, 34},
  };
}

class RxTable : public Rx, public ::testing::WithParamInterface<RxCase> {};

TEST_P(RxTable, Transfer) {
  const RxCase& c = GetParam();
  const Bytes before = c.transfer;
  Bytes t = c.transfer;
  kv3301RecvData(ah, t.data(), static_cast<USHORT>(t.size()));
  EXPECT_EQ(t, before) << "the transfer is not written";
  // A dropped transfer must not cost a descriptor: the head stays at ring[0] and its status stays
  // 0.
  if (!c.consumed) {
    EXPECT_EQ(kv3301GetRxDP(ah), &ring[0]);
    EXPECT_EQ(ring[0].ds_rxstatus1, 0u);
    return;
  }
  EXPECT_EQ(kv3301GetRxDP(ah), &ring[1]);
  EXPECT_EQ(ring[0].ds_rxstatus0, c.status0);
  EXPECT_EQ(ring[0].ds_rxstatus1, c.status1);
  const Bytes& buf = bufs[0];
  Bytes want = Frame(c.copied);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + c.copied), want);
  // Runs from the end of the copied frame through the guard bytes, so a refused frame (copied = 0)
  // must leave the whole buffer untouched.
  for (std::size_t i = c.copied; i < buf.size(); i++) ASSERT_EQ(buf[i], 0xEE) << "byte " << i << " touched";
  kyr_desc next{};
  // Frames with errors also come back as HAL_OK: the call says the descriptor is complete, and the
  // error is carried in the status words.
  EXPECT_EQ(kyr_hal_proc_rx_desc(ah, &ring[0], 0, &next), HAL_OK);
}
INSTANTIATE_TEST_SUITE_P(Kv3301, RxTable, ::testing::ValuesIn(RxCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Four frames go into three descriptors. The third moves the head to null, and the fourth must be
// dropped without following it or overwriting a finished descriptor.
TEST_F(Rx, ListMovesAndEndsWithoutADescriptor) {
  for (int i = 0; i < 4; i++) Recv(Xfer(Frame(30), {0, 30, 8, 0}));
  EXPECT_EQ(kv3301GetRxDP(ah), nullptr);
  for (int i = 0; i < 3; i++) EXPECT_EQ(ring[i].ds_rxstatus1, 0x3u) << i;
}

// Beacons and data frames from the BSS count, provided they arrive without error. A probe response
// does not, even with the right BSSID.
TEST_F(Rx, GoodFramesFromTheBssCountForTheBeaconMissCheck) {
  const UCHAR bssid[6] = {0, 0x11, 0x22, 0x33, 0x44, 0x55};
  std::memcpy(h->bssid, bssid, 6);
  h->priv.ah_opmode = KV3301_OPMODE_STA;
  Bytes beacon = Frame(40);
  beacon[0] = 0x80;
  // Offset 10 is the second address of an 802.11 header, after 2 bytes of frame control, 2 of
  // duration and the 6-byte first address.
  std::memcpy(&beacon[10], bssid, 6);
  Bytes data = beacon;
  data[0] = 0x08;
  Bytes mgmt = beacon;
  mgmt[0] = 0x50;  // probe response
  Recv(Xfer(beacon, {0, 40, 8, 0}));
  Recv(Xfer(data, {0, 40, 8, 2}));  // MIC error: not counted
  Recv(Xfer(mgmt, {0, 40, 8, 0}));
  EXPECT_EQ(h->bss_frames, 1);
  // The three frames above used up the list; without a new head this one would be dropped and the
  // count would stay at 1.
  kv3301SetRxDP(ah, &ring[0]);
  Recv(Xfer(data, {0, 40, 8, 0}));
  EXPECT_EQ(h->bss_frames, 2);
}

TEST_F(Rx, FilterBitsAndCommands) {
  struct Map {
    ULONG driver, device;
  };
  // The low six bits map to themselves, the next four move, and 0x400 has no device bit. Combined
  // values map bit by bit: 0x97 is 0x80 + 0x17, which gives 0x800 + 0x17 = 0x817.
  for (Map m : {Map{0x1, 0x1}, Map{0x2, 0x2}, Map{0x4, 0x4}, Map{0x8, 0x8}, Map{0x10, 0x10}, Map{0x20, 0x20},
                Map{0x40, 0x400}, Map{0x80, 0x800}, Map{0x100, 0x40}, Map{0x200, 0x80}, Map{0x300, 0xC0},
                Map{0x400, 0}, Map{0x97, 0x817}}) {
    EXPECT_EQ(kv3301MapRxFilter(m.driver), m.device) << m.driver;
  }
  Passive([&] {
    kv3301SetRxFilter(ah, 0x300);
    kv3301SetMulticastFilter(ah, 0xFFFFFFFF, 0x1);
  });
  auto cmds = Commands();
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0].code, 51u);
  // The command carries the mapped filter: the driver's 0x300 goes out as 0xC0. The multicast
  // words below go out unchanged.
  EXPECT_EQ(cmds[0].words, (std::vector<std::uint32_t>{0xC0, 0}));
  EXPECT_EQ(cmds[1].code, 50u);
  EXPECT_EQ(cmds[1].words, (std::vector<std::uint32_t>{0xFFFFFFFF, 0x1}));
}

}  // namespace
}  // namespace kv3301test
