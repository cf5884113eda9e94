// Power, wake-up and private OIDs and the NIC-specific extension tunnel through the dispatcher,
// with the layers below faked.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_pm.h"
#include "harness.h"
#include "winvista/mp_oids.h"
#include "winvista/mp_private.h"

namespace spine {
namespace {

using Bytes = std::vector<UCHAR>;
using Strings = std::vector<std::string>;

// Sends power, wake-up, private and tunnelled requests through the adapter's dispatcher and
// compares the answers and the calls that reached the faked layers. U32 and Word turn
// little-endian words into request bytes and back. The fixture's Request copies the bytes to a
// heap block of their exact length, runs the request at passive level and returns status, counts
// and the resulting bytes; Query, Set and Method are short ways into it. Calls filters the fakes'
// shared record and empties it, so each look covers only what happened since the last one.
Bytes U32(std::initializer_list<ULONG> words) {
  Bytes b;
  for (ULONG w : words)
    for (int i = 0; i < 4; i++) b.push_back((UCHAR)(w >> (8 * i)));
  return b;
}
// Copied bytewise because the offset need not be aligned; the caller must make sure that four
// bytes exist from there on.
ULONG Word(const Bytes& b, size_t at) {
  ULONG v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

class Pm : public Harness {
 protected:
  void SetUp() override {
    Harness::SetUp();
    // Reset before Load, so that initialisation already runs against the default answers of the
    // power fakes.
    fake::ResetPm();
    Load();
    ASSERT_EQ(Initialize(), NDIS_STATUS_SUCCESS);
    a = Mp();
  }
  void TearDown() override {
    if (adapter) HaltAndUnload();
    Harness::TearDown();
  }
  // One request on a heap buffer of exactly its length (AddressSanitizer sees any byte outside).
  struct Answer {
    NDIS_STATUS status;
    // Counts that the request type does not report stay 0: a set has no written count and a query
    // no read count.
    ULONG written, read, needed;
    Bytes buffer;
  };
  // The whole buffer length is the output length of a method, while inLength says how much of it
  // is input, so both share one block as they do in NDIS. The block is copied back after the call,
  // which lets a test compare bytes the driver should have left alone.
  Answer Request(NDIS_REQUEST_TYPE type, NDIS_OID oid, Bytes buffer, ULONG inLength = 0) {
    NDIS_OID_REQUEST req{};
    req.Header.Type = NDIS_OBJECT_TYPE_OID_REQUEST;
    req.Header.Revision = NDIS_OID_REQUEST_REVISION_1;
    req.Header.Size = NDIS_SIZEOF_OID_REQUEST_REVISION_1;
    req.RequestType = type;
    const ULONG length = (ULONG)buffer.size();
    // An empty buffer is passed as a null pointer with length 0, so the handlers must check the
    // length before they read.
    std::unique_ptr<UCHAR[]> heap(length ? new UCHAR[length] : nullptr);
    if (length) std::memcpy(heap.get(), buffer.data(), length);
    PVOID p = heap.get();
    if (type == NdisRequestMethod) {
      auto& m = req.DATA.METHOD_INFORMATION;
      m.Oid = oid;
      m.InformationBuffer = p;
      m.InputBufferLength = inLength;
      m.OutputBufferLength = length;
    } else {
      auto& q = req.DATA.QUERY_INFORMATION;
      q.Oid = oid;
      q.InformationBuffer = p;
      q.InformationBufferLength = length;
      // A count that the handler never writes shows up as 99. For sets the same two fields are the
      // read and needed counts.
      q.BytesWritten = 99;
      q.BytesNeeded = 99;
    }
    NDIS_STATUS st = NDIS_STATUS_FAILURE;
    Passive([&] { st = adapter->Oid(&req); });
    Answer ans{st, 0, 0, 0, Bytes(heap.get(), heap.get() + length)};
    if (type == NdisRequestMethod) {
      ans.written = req.DATA.METHOD_INFORMATION.BytesWritten;
      ans.read = req.DATA.METHOD_INFORMATION.BytesRead;
      ans.needed = req.DATA.METHOD_INFORMATION.BytesNeeded;
    } else if (type == NdisRequestSetInformation) {
      ans.read = req.DATA.SET_INFORMATION.BytesRead;
      ans.needed = req.DATA.SET_INFORMATION.BytesNeeded;
    } else {
      ans.written = req.DATA.QUERY_INFORMATION.BytesWritten;
      ans.needed = req.DATA.QUERY_INFORMATION.BytesNeeded;
    }
    return ans;
  }
  // The 0xAB filling shows whether a refused query wrote into the buffer.
  Answer Query(NDIS_OID oid, ULONG length) { return Request(NdisRequestQueryInformation, oid, Bytes(length, 0xAB)); }
  Answer Set(NDIS_OID oid, Bytes b) { return Request(NdisRequestSetInformation, oid, std::move(b)); }
  // The input length is given apart from the buffer, so a test can claim less input than there is
  // room for output.
  Answer Method(NDIS_OID oid, Bytes b, ULONG in) { return Request(NdisRequestMethod, oid, std::move(b), in); }
  // The calls since the last look that start with one of the prefixes.
  Strings Calls(const Strings& prefixes) {
    Strings out;
    for (const std::string& c : fake::S().calls)
      for (const std::string& p : prefixes)
        if (c.compare(0, p.size(), p) == 0) {
          out.push_back(c);
          // A call that matches two prefixes is listed once.
          break;
        }
    // This empties the whole record, including calls that matched no prefix, so a later look
    // cannot find them any more.
    fake::S().calls.clear();
    return out;
  }
  PMP_ADAPTER a = nullptr;
};

// The radio-state change is the miniport's own: a switch found changed on wake queues its work
// item, which takes the radio down (reset start, radio off) or up (radio on, reset end).
const Strings kPowerCalls = {"StaPowerDown", "StaPowerUp",    "kyr_hw_stop",   "kyr_hw_start",   "kyr_radio_disable",
                             "kyr_radio_enable", "StaResetStart", "StaResetEnd", "Hw11Reset"};

TEST_F(Pm, SetPowerChecksItsBufferAndState) {
  // Valid states run from 1 for D0 to 4 for D3, so 0, 5 and -1 are the nearest values outside.
  // Three bytes are refused before the value is read, which leaves the read count at 0; a bad
  // value has been read and counts 4. Eight bytes are accepted and the rest ignored.
  struct Case {
    ULONG length;
    LONG state;
    NDIS_STATUS status;
    ULONG read, needed;
  } const cases[] = {{3, 4, NDIS_STATUS_INVALID_LENGTH, 0, 4}, {4, 0, NDIS_STATUS_INVALID_DATA, 4, 4},
                     {4, 5, NDIS_STATUS_INVALID_DATA, 4, 4},   {4, -1, NDIS_STATUS_INVALID_DATA, 4, 4},
                     {8, 1, NDIS_STATUS_SUCCESS, 4, 4}};
  fake::S().calls.clear();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    Bytes b = U32({(ULONG)c.state, 0});
    b.resize(c.length);
    const Answer r = Set(OID_PNP_SET_POWER, b);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.read, c.read);
    EXPECT_EQ(r.needed, c.needed);
    // No case may move the adapter, and the last one asks for the state it is already in.
    EXPECT_EQ(a->DevicePowerState, 1u);
  }
  EXPECT_EQ(Calls(kPowerCalls), Strings{}) << "D0 while in D0 touches nothing";
}

TEST_F(Pm, SleepAndWakeTakeTheWaysTheSwitchesAndConnectionAsk) {
  // On wake the adapter's radioOn record is compared with the hardware switch. Equal values mean
  // no change, as with 1 and 1; 1 and 0 take the radio down and 0 and 1 bring it up. radioOff sets
  // the flag that decides between resetting the station and only starting the chip.
  struct Case {
    const char* name;
    bool associated, radioOff;
    UCHAR radioOn;
    ULONG hwRadio;
    Strings down, up;
    // Passed to the hardware stop and, if the radio was on, to the start as well.
    BOOLEAN wakeFlag;
  };
  const Case cases[] = {
      {"associated", true, false, 1, 1, {"StaPowerDown:4", "kyr_hw_stop"}, {"kyr_hw_start", "Hw11Reset", "StaPowerUp"},
       TRUE},
      {"not associated", false, false, 1, 1, {"StaPowerDown:4", "kyr_hw_stop"},
       {"kyr_hw_start", "Hw11Reset", "StaPowerUp"}, FALSE},
      {"radio on, switch turned off while asleep", false, false, 1, 0, {"StaPowerDown:4", "kyr_hw_stop"},
       {"kyr_hw_start", "Hw11Reset", "StaResetStart", "kyr_radio_disable"}, FALSE},
      {"radio off, switch unchanged", false, true, 1, 1, {"StaPowerDown:4", "kyr_hw_stop"},
       {"kyr_hw_start", "kyr_radio_disable"}, FALSE},
      {"radio off, switch turned on while asleep", false, true, 0, 1, {"StaPowerDown:4", "kyr_hw_stop"},
       {"kyr_hw_start", "kyr_radio_enable", "StaResetEnd"}, FALSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::P().connected = fake::P().associated = c.associated;
    // The second argument holds the bits to set and the third those to clear, in one atomic step.
    if (c.radioOff)
      MpInterlockedSetClearBits(&a->Flags, MP_FLAG_RADIO_OFF, 0);
    else
      MpInterlockedSetClearBits(&a->Flags, 0, MP_FLAG_RADIO_OFF);
    a->RadioOn = c.radioOn;
    fake::S().hwRadio = 1;
    fake::S().calls.clear();
    EXPECT_EQ(Set(OID_PNP_SET_POWER, U32({4})).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Calls(kPowerCalls), c.down);
    EXPECT_EQ(fake::S().stopFlag, c.wakeFlag) << "wake on wireless armed only for a kept association";
    EXPECT_EQ(a->DevicePowerState, 4u);
    // Moving between two sleep states still goes through the power-down path; a wake is only the
    // change to D0.
    EXPECT_EQ(Set(OID_PNP_SET_POWER, U32({3})).status, NDIS_STATUS_SUCCESS) << "D3 to D2: down again";
    // The result is dropped on purpose: it empties the record, so the list compared below holds
    // the calls of the wake alone.
    Calls(kPowerCalls);
    // The switch moves while the adapter sleeps, so the driver can learn of it only by asking on
    // wake.
    fake::S().hwRadio = c.hwRadio;
    EXPECT_EQ(Set(OID_PNP_SET_POWER, U32({1})).status, NDIS_STATUS_SUCCESS);
    machine->RunFor(10 * plat::kMs);  // the radio work item, when a switch change queued it
    EXPECT_EQ(Calls(kPowerCalls), c.up);
    // With the radio off the chip is started fresh, so no wake flag is passed even if one had been
    // armed.
    EXPECT_EQ(fake::S().startFlag, c.radioOff ? FALSE : c.wakeFlag);
    if (!c.radioOff) {
      // The reason is recorded only on the way that performs the 802.11 reset, which is the one
      // with the radio on.
      EXPECT_EQ(a->ResetReason, 0x2000u);
    }
    EXPECT_EQ(a->DevicePowerState, 1u);
  }
}

TEST_F(Pm, AWakeWhoseHardwareNeverStartsFailsAndIsReported) {
  for (bool radioOff : {false, true}) {
    SCOPED_TRACE(radioOff ? "radio off" : "radio on");
    // Clears what the previous round left behind before choosing this round's radio state.
    MpInterlockedSetClearBits(&a->Flags, 0, MP_FLAG_RADIO_OFF | MP_FLAG_DEVICE_FAILED);
    if (radioOff) MpSetFlag(a, MP_FLAG_RADIO_OFF);
    a->RadioOn = 1;
    fake::S().hwRadio = 1;
    ASSERT_EQ(Set(OID_PNP_SET_POWER, U32({4})).status, NDIS_STATUS_SUCCESS);
    fake::S().calls.clear();
    // The failure stays until it is erased, so each retry within the same wake fails as well.
    fake::S().fail["kyr_hw_start"] = STATUS_UNSUCCESSFUL;
    EXPECT_EQ(Set(OID_PNP_SET_POWER, U32({1})).status, NDIS_STATUS_DEVICE_FAILED);
    // Started again after each failure (stopped in between), then given up: nothing runs on the
    // dead hardware, the BSS heard before the sleep is forgotten, and the hang check reports.
    Strings watched = kPowerCalls;
    watched.push_back("StaFlushBssList");
    // Three starts with a stop between each pair; after the third failure no further stop follows,
    // only the flush of the BSS list.
    EXPECT_EQ(Calls(watched), (Strings{"kyr_hw_start", "kyr_hw_stop", "kyr_hw_start", "kyr_hw_stop", "kyr_hw_start",
                                       "StaFlushBssList"}));
    EXPECT_EQ(a->DevicePowerState, 4u) << "a later D0 tries again";
    EXPECT_TRUE(MpTestFlag(a, MP_FLAG_DEVICE_FAILED));
    bool hung = false;
    Passive([&] { hung = adapter->CheckForHang(); });
    EXPECT_TRUE(hung);
    fake::S().fail.erase("kyr_hw_start");
    // The record still says D3, so this request is a real wake and is not taken for D0 while
    // already in D0.
    EXPECT_EQ(Set(OID_PNP_SET_POWER, U32({1})).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(a->DevicePowerState, 1u);
    // With the radio off the wake starts the chip fresh and keeps the radio off: no 802.11 reset,
    // no station wake-up; with it on, the station is reset and woken.
    EXPECT_EQ(Calls(kPowerCalls), radioOff ? (Strings{"kyr_hw_start", "kyr_radio_disable"})
                                           : (Strings{"kyr_hw_start", "Hw11Reset", "StaPowerUp"}));
    EXPECT_EQ(fake::S().startFlag, FALSE);
    EXPECT_TRUE(MpTestFlag(a, MP_FLAG_RADIO_OFF) == (radioOff ? TRUE : FALSE));
    MpInterlockedSetClearBits(&a->Flags, 0, MP_FLAG_DEVICE_FAILED | MP_FLAG_RADIO_OFF);
  }
}

// A wake that failed leaves the hardware stopped: the OS's reset starts it (and fails while the
// start still fails), and once started the adapter is in D0 with its station woken.
TEST_F(Pm, TheOsResetStartsTheHardwareAFailedWakeLeftStopped) {
  a->RadioOn = 1;
  fake::S().hwRadio = 1;
  ASSERT_EQ(Set(OID_PNP_SET_POWER, U32({4})).status, NDIS_STATUS_SUCCESS);
  fake::S().fail["kyr_hw_start"] = STATUS_UNSUCCESSFUL;
  ASSERT_EQ(Set(OID_PNP_SET_POWER, U32({1})).status, NDIS_STATUS_DEVICE_FAILED);
  fake::S().calls.clear();
  // The reset has to try the start itself and pass the failure on; reporting success would leave
  // the adapter marked usable on stopped hardware.
  EXPECT_NE(ResetOnce(), NDIS_STATUS_SUCCESS) << "the start still fails";
  EXPECT_EQ(a->DevicePowerState, 4u);
  EXPECT_TRUE(MpTestFlag(a, MP_FLAG_DEVICE_FAILED));
  fake::S().fail.erase("kyr_hw_start");
  fake::S().calls.clear();
  EXPECT_EQ(ResetOnce(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(a->DevicePowerState, 1u);
  // A successful start clears the failure, so the hang check has no reason left to ask for another
  // reset.
  EXPECT_FALSE(MpTestFlag(a, MP_FLAG_DEVICE_FAILED));
  const Strings calls = Calls({"kyr_hw_start", "StaPowerUp"});
  EXPECT_EQ(calls, (Strings{"kyr_hw_start", "StaPowerUp"}));
  fake::S().calls.clear();
  EXPECT_EQ(ResetOnce(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Calls({"kyr_hw_start", "StaPowerUp"}), Strings{}) << "a reset of a started adapter starts nothing";
  // A sleep after a failed wake leaves nothing for a reset to start.
  ASSERT_EQ(Set(OID_PNP_SET_POWER, U32({4})).status, NDIS_STATUS_SUCCESS);
  fake::S().fail["kyr_hw_start"] = STATUS_UNSUCCESSFUL;
  ASSERT_EQ(Set(OID_PNP_SET_POWER, U32({1})).status, NDIS_STATUS_DEVICE_FAILED);
  fake::S().fail.erase("kyr_hw_start");
  // Going back to sleep withdraws the start still owed from the failed wake. Without that, the
  // reset below would start the chip of an adapter that is meant to be asleep.
  ASSERT_EQ(Set(OID_PNP_SET_POWER, U32({4})).status, NDIS_STATUS_SUCCESS);
  fake::S().calls.clear();
  ResetOnce();
  // The start would succeed now, since the fault was erased, so an empty list means that it was
  // not tried.
  EXPECT_EQ(Calls({"kyr_hw_start"}), Strings{});
  EXPECT_EQ(a->DevicePowerState, 4u);
}

TEST_F(Pm, CapabilitiesHaveADefinedFlagsWord) {
  Answer r = Query(OID_PNP_CAPABILITIES, 12);
  EXPECT_EQ(r.status, NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(r.needed, 16u);
  EXPECT_EQ(r.written, 0u);
  // The too-short buffer keeps its filling: the 16-byte record is written whole or not at all.
  EXPECT_EQ(r.buffer, Bytes(12, 0xAB));
  r = Query(OID_PNP_CAPABILITIES, 20);
  EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(r.written, 16u);
  EXPECT_EQ(fake::S().pnpFlagsSeen, 0u) << "the record is cleared before the 802.11 layer fills it";
  // The flags are the first word of the record, so stale memory there would reach the OS as
  // capabilities.
  EXPECT_EQ(Word(r.buffer, 0), 0x5Au);
}

TEST_F(Pm, WakeUpOids) {
  NDIS_PM_PACKET_PATTERN h{};
  // Puts the 24-byte record in front of a block filled with 0x77, so any mask or pattern taken
  // from behind it reads as 0x77. The length must therefore be at least 24.
  auto patternBuffer = [&](ULONG maskSize, ULONG offset, ULONG size, ULONG length) {
    h.MaskSize = maskSize;
    h.PatternOffset = offset;
    h.PatternSize = size;
    Bytes b(length, 0x77);
    std::memcpy(b.data(), &h, sizeof(h));
    return b;
  };
  // The smallest buffer that fits: 24 for the record, 2 for the mask, then 4 of pattern from
  // offset 26, which ends at 30.
  const Bytes good = patternBuffer(2, 26, 4, 30);
  // Without wake-up support nothing is accepted.
  EXPECT_EQ(Query(OID_PNP_ENABLE_WAKE_UP, 4).status, NDIS_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(Set(OID_PNP_ENABLE_WAKE_UP, U32({2})).status, NDIS_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(Set(OID_PNP_ADD_WAKE_UP_PATTERN, good).status, NDIS_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(Set(OID_PNP_REMOVE_WAKE_UP_PATTERN, good).status, NDIS_STATUS_NOT_SUPPORTED);
  EXPECT_TRUE(fake::P().patterns.empty());

  fake::P().wakeSupported = true;
  Answer r = Set(OID_PNP_ENABLE_WAKE_UP, Bytes(3, 0));
  // The wake-up requests answer a short buffer with an overflow status, where set power uses
  // invalid length.
  EXPECT_EQ(r.status, NDIS_STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(r.needed, 4u);
  EXPECT_EQ(Set(OID_PNP_ENABLE_WAKE_UP, U32({2})).status, NDIS_STATUS_SUCCESS);
  r = Query(OID_PNP_ENABLE_WAKE_UP, 4);
  EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
  // The query does not echo the value set: 2 was written and 3 is answered.
  EXPECT_EQ(Word(r.buffer, 0), 3u);

  r = Set(OID_PNP_ADD_WAKE_UP_PATTERN, good);
  EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(r.read, 0u);
  ASSERT_EQ(fake::P().patterns.size(), 1u);
  EXPECT_EQ(fake::P().patterns[0], Bytes(4, 0x77));
  EXPECT_EQ(fake::P().masks[0], Bytes(2, 0x77));
  // The needed size is the end of the part that does not fit: 26 + 8 = 34 for the pattern and 24 +
  // 10 = 34 for the mask. 0xFFFFFFF0 + 0x20 would wrap to 0x10, so that case answers the largest
  // value instead.
  struct Bad {
    const char* name;
    Bytes b;
    ULONG needed;
  } const bad[] = {{"record short", Bytes(23, 0), 24},
                   {"pattern past the end", patternBuffer(2, 26, 8, 30), 34},
                   {"mask past the end", patternBuffer(10, 26, 2, 30), 34},
                   {"wrapping offset", patternBuffer(2, 0xFFFFFFF0u, 0x20, 30), 0xFFFFFFFFu}};
  for (const Bad& x : bad) {
    SCOPED_TRACE(x.name);
    // Both requests share the buffer check, so each must refuse the same inputs before the layer
    // below is asked.
    for (NDIS_OID oid : {OID_PNP_ADD_WAKE_UP_PATTERN, OID_PNP_REMOVE_WAKE_UP_PATTERN}) {
      r = Set(oid, x.b);
      EXPECT_EQ(r.status, NDIS_STATUS_BUFFER_OVERFLOW);
      EXPECT_EQ(r.needed, x.needed);
    }
  }
  // The lower layer reports failure as -1, and the add and remove requests turn that into
  // different statuses.
  fake::P().addAnswer = (ULONG)-1;
  EXPECT_EQ(Set(OID_PNP_ADD_WAKE_UP_PATTERN, good).status, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(Set(OID_PNP_REMOVE_WAKE_UP_PATTERN, good).status, NDIS_STATUS_SUCCESS);
  // The pattern added first is the one removed here; the refused add left nothing behind.
  EXPECT_TRUE(fake::P().patterns.empty());
  fake::P().removeAnswer = (ULONG)-1;
  EXPECT_EQ(Set(OID_PNP_REMOVE_WAKE_UP_PATTERN, good).status, NDIS_STATUS_NOT_ACCEPTED);
}

TEST_F(Pm, PrivateQueriesWithExactAndShortBuffers) {
  fake::P().wakeSupported = true;
  fake::P().wakeReason = 0x405;
  fake::P().associated = true;
  // Rates of 1000 and more are answered in whole thousands, so 5500 gives 5; smaller ones keep
  // their value with the top bit set, as the later check with 500 shows.
  fake::P().txRate = 5500;
  struct Row {
    NDIS_OID oid;
    ULONG size;
    // Short buffers do not get the same status from each OID, so the table states which one a
    // caller sees.
    NDIS_STATUS shortStatus;
    Bytes answer;  // the first bytes of the exact answer
  };
  // The fourth row is a signed result in an unsigned word: 30 - 95 = -65. An empty answer means
  // that only the status and the sizes are checked.
  const Row rows[] = {
      {0xFF000003, 4, NDIS_STATUS_INVALID_LENGTH, U32({40})},
      {0xFF000009, 4, NDIS_STATUS_INVALID_LENGTH, U32({5})},
      {0xFF00000A, 4, NDIS_STATUS_INVALID_LENGTH, U32({30})},
      {0xFF210004, 4, NDIS_STATUS_INVALID_LENGTH, U32({(ULONG)(30 - 95)})},
      {0xFF210000, 6, NDIS_STATUS_BUFFER_OVERFLOW, Bytes{0x02, 0xAA, 0, 0, 0, 1}},
      {0xFF000051, 40, NDIS_STATUS_BUFFER_OVERFLOW, {}},
      {0xFF000052, 188, NDIS_STATUS_BUFFER_OVERFLOW, {}},
      {0xFF100018, 56, NDIS_STATUS_BUFFER_OVERFLOW, {}},
      {0xFD020202, 4, NDIS_STATUS_INVALID_LENGTH, U32({0x405})},
      {0xFF00001C, 4, NDIS_STATUS_BUFFER_OVERFLOW, U32({0x10})},
      {0xFF000022, 4, NDIS_STATUS_BUFFER_OVERFLOW, U32({0x10})},
      {0xFF00001F, 4, NDIS_STATUS_BUFFER_OVERFLOW, Bytes{'U', 'S', ' ', 0}},
      {0xFF500004, 16, NDIS_STATUS_INVALID_LENGTH, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << row.oid);
    Answer r = Query(row.oid, row.size - 1);
    EXPECT_EQ(r.status, row.shortStatus);
    EXPECT_EQ(r.needed, row.size);
    EXPECT_EQ(r.written, 0u);
    EXPECT_EQ(r.buffer, Bytes(row.size - 1, 0xAB)) << "nothing written";
    // The channel list accepts a buffer from 16 bytes on but is only complete at 52, so its exact
    // length differs from its smallest one.
    r = Query(row.oid, row.oid == 0xFF500004 ? 52 : row.size);
    EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(r.written, row.oid == 0xFF500004 ? 52u : row.size);
    if (!row.answer.empty()) {
      EXPECT_EQ(Bytes(r.buffer.begin(), r.buffer.begin() + (long)row.answer.size()), row.answer);
    }
  }
  // Answers that depend on the state.
  fake::P().txRate = 500;
  // 500 is 0x1F4, and the top bit marks it as not divided.
  EXPECT_EQ(Word(Query(0xFF000009, 4).buffer, 0), 0x800001F4u);
  fake::P().associated = false;
  // Without an association the rate is 0, although the fake still holds a rate.
  EXPECT_EQ(Word(Query(0xFF000009, 4).buffer, 0), 0u);
  EXPECT_EQ(Query(0xFF210000, 6).buffer, Bytes(6, 0));
  fake::P().bssNode = false;
  // With no BSS node to take a signal from, the query gives a fixed 295 instead of the 30 seen
  // above.
  EXPECT_EQ(Word(Query(0xFF00000A, 4).buffer, 0), 295u);
  fake::P().wakeSupported = false;
  EXPECT_EQ(Query(0xFD020202, 4).status, STATUS_NOT_SUPPORTED);
  // The channel list: its head and a short list answered as success with the full size needed.
  fake::P().listBytes = 40;
  Answer list = Query(0xFF500004, 30);
  EXPECT_EQ(list.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(list.written, 30u);
  // The head takes 12 bytes and the list 40, which makes 52. Of the 30 bytes given, 30 - 12 = 18
  // hold list data, and the next words report both numbers so that a caller can tell the list was
  // cut.
  EXPECT_EQ(list.needed, 52u);
  // An NDIS object header: type 0x80, revision 1 and a size of 16 in two bytes.
  EXPECT_EQ((Bytes{list.buffer[0], list.buffer[1], list.buffer[2], list.buffer[3]}), (Bytes{0x80, 1, 16, 0}));
  EXPECT_EQ(Word(list.buffer, 4), 18u);
  EXPECT_EQ(Word(list.buffer, 8), 40u);
  EXPECT_EQ(list.buffer[12], 0xC7);
  // The packet-log queries hand the buffer on.
  fake::S().calls.clear();
  EXPECT_EQ(Query(0xFF500000, 0).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Query(0xFF500001, 8).written, 8u);
  // A read reports what the log delivered, 20 bytes, and not the 30 offered.
  EXPECT_EQ(Query(0xFF500002, 30).written, 20u);
  EXPECT_EQ(Calls({"kyr_pktlog"}), (Strings{"kyr_pktlog_start", "kyr_pktlog_read_header", "kyr_pktlog_read"}));
}

TEST_F(Pm, StatisticsAndCountersGoToTheirPlaces) {
  // Each value names its own index, so 1054 in word 2 shows that it came from entry 54.
  for (ULONG i = 0; i < 72; i++) fake::P().stats[i] = 1000 + i;
  // Alternating signs show whether the signed bytes are extended properly when they become 32-bit
  // words.
  for (int i = 0; i < 14; i++) fake::P().counters[i] = (signed char)(i % 2 ? -(i + 1) : i + 1);
  struct Place {
    ULONG word;
    LONG value;
  };
  const Place stat[] = {{2, 1054}, {4, 1053},  {7, 1060},  {10, 1050}, {11, 1044}, {12, 1049}, {13, 1059},
                        {21, 1005}, {22, 1016}, {24, 1014}, {30, 1000}, {39, 1022}, {40, 1002}, {41, 1023}};
  const Answer s = Query(0xFF000052, 188);
  // All words start at 0, so a value that lands in a word not listed above fails as well as one
  // that is missing. The answer is 47 words, or 188 bytes.
  std::vector<LONG> expect(47, 0);
  for (const Place& p : stat) expect[p.word] = p.value;
  for (ULONG w = 0; w < 47; w++) EXPECT_EQ((LONG)Word(s.buffer, w * 4), expect[w]) << "word " << w;
  // Block values 0..13 are 1, -2, 3, -4, ...; the answer takes them in the order 1,2,3,0,4,5,6,8,9,10,7,11,12,13.
  const LONG counters[14] = {-2, 3, -4, 1, 5, -6, 7, 9, -10, 11, -8, -12, 13, -14};
  const Answer c = Query(0xFF100018, 56);
  // Word 3, for example, takes block entry 0 and so holds 1, while entry 7 with its -8 moves to
  // word 10.
  for (ULONG w = 0; w < 14; w++) EXPECT_EQ((LONG)Word(c.buffer, w * 4), counters[w]) << "word " << w;
}

TEST_F(Pm, PrivateSets) {
  struct Case {
    NDIS_OID oid;
    Bytes b;
    NDIS_STATUS status;
    ULONG read, needed;
    // The call expected below the dispatcher with its argument in decimal, so 0x30 appears as 48;
    // empty means that a refused set must reach no lower layer.
    std::string call;
  };
  Bytes power(520, 0);
  // The level is read from offset 496 of the 520-byte record; the rest stays 0, so a read from
  // another place would not give 17.
  power[496] = 17;
  const Case cases[] = {
      {0xFF00001C, U32({0x30}), NDIS_STATUS_SUCCESS, 4, 0, "Hw11SetRegulatoryDomainOverride:48"},
      {0xFF000022, Bytes(3, 0), NDIS_STATUS_INVALID_LENGTH, 0, 4, ""},
      {0xFF500003, U32({0x10}), NDIS_STATUS_SUCCESS, 4, 0, "Hw11SetRegulatoryDomainOverride:16"},
      {0xFF300001, power, NDIS_STATUS_SUCCESS, 520, 0, "Hw11SetTxPowerLevel:17"},
      {0xFF300001, Bytes(519, 0), NDIS_STATUS_INVALID_LENGTH, 0, 520, ""},
      {0xFF500005, U32({2}), NDIS_STATUS_SUCCESS, 4, 0, "kyr_set_radio_mode:2"},
      {0xFF500005, U32({3}), NDIS_STATUS_NOT_ACCEPTED, 4, 0, ""},
      {0xFF500005, Bytes(3, 0), NDIS_STATUS_INVALID_LENGTH, 0, 4, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.oid);
    fake::S().calls.clear();
    const Answer r = Set(c.oid, c.b);
    // A mode of 3 and a three-byte buffer are both refused, but only the first was read: its read
    // count is 4, and the second one reports 4 needed.
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.read, c.read);
    EXPECT_EQ(r.needed, c.needed);
    EXPECT_EQ(Calls({"Hw11SetRegulatory", "Hw11SetTxPower", "kyr_set_radio_mode"}),
              c.call.empty() ? Strings{} : Strings{c.call});
  }
  a->Dot11State = MP_DOT11_STATE_OP;
  EXPECT_EQ(Set(0xFF00001C, U32({1})).status, STATUS_INVALID_DEVICE_STATE) << "INIT only";
  // Puts the state back to the one the adapter had, so that teardown runs as in the other tests.
  a->Dot11State = MP_DOT11_STATE_INIT;
}

TEST_F(Pm, TunnelForms) {
  // A 3-byte input; the short form of a query and of a set; nesting.
  EXPECT_EQ(Method(OID_DOT11_NIC_SPECIFIC_EXTENSION, Bytes(8, 0), 3).status, STATUS_INVALID_PARAMETER);
  // In the short form the first word is the inner OID and the answer overwrites it at the start of
  // the buffer, so four bytes of input are enough for a query.
  Answer r = Method(OID_DOT11_NIC_SPECIFIC_EXTENSION, U32({0xFF000003, 0}), 4);
  EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Word(r.buffer, 0), 40u) << "the ACK RSSI";
  EXPECT_EQ(r.written, 4u);
  fake::S().calls.clear();
  r = Method(OID_DOT11_NIC_SPECIFIC_EXTENSION, U32({0xFF500005, 1}), 8);
  EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
  // For a set the value follows the OID, so both words count as read: 4 + 4 = 8.
  EXPECT_EQ(r.read, 8u);
  EXPECT_EQ(Calls({"kyr_set_radio_mode"}), Strings{"kyr_set_radio_mode:1"});
  r = Method(OID_DOT11_NIC_SPECIFIC_EXTENSION, U32({0xFF500005, 3}), 8);
  // The inner handler's refusal comes out unchanged as the status of the tunnel.
  EXPECT_EQ(r.status, NDIS_STATUS_NOT_ACCEPTED);
  EXPECT_EQ(Method(OID_DOT11_NIC_SPECIFIC_EXTENSION, U32({OID_DOT11_NIC_SPECIFIC_EXTENSION, 0}), 8).status,
            STATUS_INVALID_PARAMETER);
  // Kind 2 runs the inner request as a method, which is how the tunnel could otherwise be made to
  // call itself.
  Bytes nest = U32({2, OID_DOT11_NIC_SPECIFIC_EXTENSION, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(Method(OID_DOT11_NIC_SPECIFIC_EXTENSION, nest, 32).status, STATUS_INVALID_PARAMETER);
  // The query tunnel inside either tunnel (it would run itself on the same buffer without end).
  Bytes inQuery = U32({0, 0xFF220000, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(Request(NdisRequestQueryInformation, 0xFF220000, inQuery).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Method(OID_DOT11_NIC_SPECIFIC_EXTENSION, inQuery, 32).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Method(OID_DOT11_NIC_SPECIFIC_EXTENSION, U32({0xFF220000, 0}), 8).status, STATUS_INVALID_PARAMETER);

  // Long form, kind 1: the set reads behind the header; the header counts in BytesRead and Needed.
  Bytes set = U32({1, 0xFF500005, 0, 0, 0, 0, 0, 0, 2});
  // The header is eight words, or 32 bytes, and the mode is the ninth, so the read count is 32 + 4
  // = 36.
  r = Method(OID_DOT11_NIC_SPECIFIC_EXTENSION, set, 36);
  EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(r.read, 36u);
  Bytes shortSet = U32({1, 0xFF500005, 0, 0, 0, 0, 0, 0});
  r = Method(OID_DOT11_NIC_SPECIFIC_EXTENSION, shortSet, 32);
  EXPECT_EQ(r.status, NDIS_STATUS_INVALID_LENGTH);
  // The inner handler lacks four bytes; adding the 32 of the header gives the size the caller has
  // to pass for the whole buffer.
  EXPECT_EQ(r.needed, 36u);
  // Long form, kind 0: a query answered at the start of the buffer; an unknown kind.
  r = Method(OID_DOT11_NIC_SPECIFIC_EXTENSION, U32({0, 0xFF00000A, 0, 0, 0, 0, 0, 0}), 32);
  EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Word(r.buffer, 0), 30u);
  // The inner OID is a valid query, so the refusal comes from kind 7 alone.
  EXPECT_EQ(Method(OID_DOT11_NIC_SPECIFIC_EXTENSION, U32({7, 0xFF00000A, 0, 0, 0, 0, 0, 0}), 32).status,
            STATUS_NOT_SUPPORTED);

  // The packet log inside the tunnel: start, and the whole log behind its head.
  fake::S().calls.clear();
  EXPECT_EQ(Method(OID_DOT11_NIC_SPECIFIC_EXTENSION, U32({0xFF500001}), 4).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Calls({"kyr_pktlog"}), Strings{"kyr_pktlog_start"});
  r = Method(OID_DOT11_NIC_SPECIFIC_EXTENSION, U32({0xFF500002, 0, 0}), 4);
  EXPECT_EQ(r.status, NDIS_STATUS_INVALID_LENGTH);
  // Twelve bytes hold the head but no log data, so the request is refused until there are at least
  // 16.
  EXPECT_EQ(r.needed, 16u);
  fake::P().logBytes = 20;
  r = Method(OID_DOT11_NIC_SPECIFIC_EXTENSION, U32({0xFF500002, 0, 0, 0, 0, 0}), 4);
  EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(r.written, 24u);
  // A 12-byte head and 20 bytes of log make 32. The buffer has 24, so 24 - 12 = 12 bytes of log
  // are copied, as word 1 says, while word 2 gives the full 20.
  EXPECT_EQ(r.needed, 32u) << "a short log read is success with the size it needs";
  EXPECT_EQ(Word(r.buffer, 4), 12u);
  EXPECT_EQ(Word(r.buffer, 8), 20u);
}

TEST_F(Pm, TunnelOfTheBssList) {
  // The list is answered by the station's handler through the dispatcher's method rows; the
  // tunnel's rule for a list that fitted applies around it.
  Bytes b(40, 0xEE);
  // Only the kind and inner OID are written; the rest stays 0xEE, so the zero expected at offset 8
  // has to come from the driver.
  std::memcpy(b.data(), U32({2, OID_DOT11_ENUM_BSS_LIST}).data(), 8);
  Answer r = Method(OID_DOT11_NIC_SPECIFIC_EXTENSION, b, 32);
  EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Word(r.buffer, 8), 0u) << "uTotalNumOfBytes cleared";
  // A list that fitted needs no larger buffer, so the needed size is 0 and a caller does not try
  // again.
  EXPECT_EQ(r.needed, 0u);
  // A short-form request of the list with a buffer below 12 bytes is never written past its end.
  r = Method(OID_DOT11_NIC_SPECIFIC_EXTENSION, U32({OID_DOT11_ENUM_BSS_LIST, 0}), 8);
  EXPECT_EQ(r.buffer.size(), 8u);
}

TEST_F(Pm, TunnelBuffersOfEveryLengthStayInside) {
  // Query 0xFF220000 and the method with buffers of 0 to 40 bytes, the kind and inner OID as large
  // as they come: nothing outside the buffer is touched and no more than it is reported written.
  fake::P().wakeSupported = true;
  const ULONG inners[] = {0xFF000052, 0xFF500002, 0xFF500005, OID_DOT11_ENUM_BSS_LIST, 0xFF000003};
  // The lengths run through both limits of the tunnel: 8 bytes for kind and inner OID, and 32 for
  // the long header.
  for (ULONG n = 0; n <= 40; n++) {
    for (ULONG kind : {0u, 1u, 2u}) {
      for (ULONG inner : inners) {
        SCOPED_TRACE(testing::Message() << n << " bytes, kind " << kind << std::hex << " inner " << inner);
        Bytes b(n, 0);
        const Bytes head = U32({kind, inner});
        // Below 8 bytes only the part of the head that fits is copied, so the driver meets cut-off
        // OIDs too.
        if (n != 0) std::memcpy(b.data(), head.data(), n < 8 ? n : 8);
        const Answer q2 = Request(NdisRequestQueryInformation, 0xFF220000, b);
        // A written count above the buffer length would make the caller read past its end, so this
        // must hold for failures as well.
        EXPECT_LE(q2.written, n);
        if (n < 8) {
          EXPECT_EQ(q2.status, NDIS_STATUS_INVALID_LENGTH);
        } else if (kind != 0) {
          EXPECT_EQ(q2.status, STATUS_NOT_SUPPORTED) << "a query runs no set or method";
        }
        // Short buffers try each input length; longer ones go in steps of four to keep the number
        // of requests down, and still reach the header sizes.
        for (ULONG in = 0; in <= n; in += (n < 8 ? 1 : 4)) {
          const Answer m = Method(OID_DOT11_NIC_SPECIFIC_EXTENSION, b, in);
          EXPECT_LE(m.written, n);
        }
      }
    }
  }
  fake::S().calls.clear();
  const Answer q = Request(NdisRequestQueryInformation, 0xFF220000, U32({0, 0xFF000003, 0}));
  EXPECT_EQ(q.status, NDIS_STATUS_SUCCESS);
  // After the limits, one plain query shows that the tunnel still answers: the inner result
  // replaces the head at the start of the buffer.
  EXPECT_EQ(Word(q.buffer, 0), 40u);
  EXPECT_EQ(q.written, 4u);
}

}  // namespace
}  // namespace spine
