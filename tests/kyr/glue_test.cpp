// The Windows glue of the driver core over the real core and the fake device object:
// allocation, the life-cycle forwards the miniport makes, radio bits, receive and transmit
// forwards and the OS services.
#include <platform/faults.h>

#include <cstring>

#include "core_fixture.h"
#include "kyr/winvista/kyr_osdep.h"
#include "winvista/mp_alloc.h"

namespace {

using kyrfake::K;

struct Glue : CoreTest {
  void Alloc() {
    Passive([&] {
      // The MP_ADAPTER pointer is a mere token with no object behind it, so these tests can go
      // only through calls that do not dereference it, such as the fake MpWbufAlloc.
      ASSERT_EQ(kyr_hw_alloc(adapter->handle(), &sc, reinterpret_cast<MP_ADAPTER*>(0x1000),
                             reinterpret_cast<STA_CONTEXT*>(sta.get())),
                STATUS_SUCCESS);
    });
    sta->Core = sc;
    // Drops whatever the allocation recorded, so a test can compare the whole journal with its own
    // calls.
    kyrfake::Calls().clear();
  }
};

TEST_F(Glue, AllocSetsDefaultsAndFreeReleasesEverything) {
  // Set before the allocation, so each block it takes counts as live until kyr_hw_free.
  plat::mem::MarkBaseline();
  Alloc();
  EXPECT_EQ(sc->osdev->adapter, adapter->handle());
  EXPECT_EQ(sc->osdev->sta, reinterpret_cast<STA_CONTEXT*>(sta.get()));
  EXPECT_EQ(kyr_hw_get_max_mpdu_len(sc), 2346u);
  EXPECT_EQ(sc->imask, 0xC0000071u);
  EXPECT_EQ(sc->state, 0u);
  EXPECT_EQ(sc->hal, nullptr);
  const kyr_divsel* d = sc->osdev->divsel;
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->count, 2u);
  EXPECT_EQ(d->total, 256u);
  EXPECT_EQ(d->entries[0].antenna, 1u);
  EXPECT_EQ(d->entries[1].antenna, 2u);
  EXPECT_EQ(d->entries[1].selected, 1);
  // The first entry past count must still be zero, which shows that the defaults fill two entries
  // and no more.
  EXPECT_EQ(d->entries[2].antenna, 0u);
  const auto blocks = plat::mem::LiveSinceBaseline();
  ASSERT_EQ(blocks.size(), 3u);
  for (const auto& b : blocks) EXPECT_EQ(b.tag, MpPoolTag("KyrH"));
  Passive([&] { kyr_hw_free(sc); });
  sc = nullptr;
  EXPECT_TRUE(plat::mem::LiveSinceBaseline().empty());
}

TEST_F(Glue, PreattachLeavesTheOutValues) {
  Alloc();
  // Distinct nonzero values, so that a write of zero or a mix-up of the two would show.
  ULONG code = 7, value = 9;
  EXPECT_EQ(kyr_hw_preattach(sc, &code, &value), STATUS_SUCCESS);
  EXPECT_EQ(code, 7u);
  EXPECT_EQ(value, 9u);
}

TEST_F(Glue, AttachHandsTheTransportsDeviceCodeAndRadioRecordToTheCore) {
  MakeHal(0x3303);
  ASSERT_EQ(Attach(), STATUS_SUCCESS);
  // The fake kyrusb_attach puts the device code in the record behind osdev->usb; the chip attach
  // must receive that code as well as the record.
  EXPECT_EQ(hal->attach_devid, 0x3303);
  EXPECT_EQ(hal->attach_args.usb, sc->osdev->usb);
  EXPECT_EQ(hal->attach_args.adapter, adapter->handle());
  EXPECT_EQ(sc->ic, ic);
  EXPECT_TRUE(adapter->error_log().empty());
}

TEST_F(Glue, TransportAttachFailureIsReturnedUnloggedAndUndoneNothing) {
  K().usb_attach = STATUS_NDIS_DEVICE_FAILED;
  EXPECT_EQ(Attach(), STATUS_NDIS_DEVICE_FAILED);
  // A single entry means that the chip attach was not tried and that a transport which did not
  // attach is not detached either.
  EXPECT_EQ(Journal({"kyrusb_", "kyr_hal_attach"}), (Strings{"kyrusb_attach"}));
  EXPECT_TRUE(adapter->error_log().empty());
}

TEST_F(Glue, StartAndStopWithAndWithoutWakeOnWireless) {
  struct Case {
    const char* name;
    bool wow_capable, wow_armed, flag;
    Strings start, stop;
  } cases[] = {
      {"plain", false, false, false, {"kyrusb_resume"}, {"kyrusb_suspend"}},
      {"flag without wake support", false, true, true, {"kyrusb_resume"}, {"kyrusb_suspend"}},
      {"flag, wake events off", true, false, true, {"kyrusb_resume"}, {"kyrusb_suspend"}},
      {"wake armed, no flag", true, true, false, {"kyrusb_resume"}, {"kyrusb_suspend"}},
      {"wake armed", true, true, true, {"kyr_wow_wakeup", "kyrusb_resume"}, {"kyr_wow_enable", "kyrusb_suspend"}},
  };
  // The wake path needs the capability, armed wake events and the caller's flag together. Three
  // rows lack one of them and must behave like the plain one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    // Has to come before Bring(), which attaches the chip and reads its capabilities.
    if (c.wow_capable) hal->SetCap(37, HAL_OK);
    Bring();
    // Without the capability there may be no wake record to arm, hence the pointer test.
    if (c.wow_armed && sc->wow) sc->wow->events = 2;
    kyrfake::Calls().clear();
    Passive([&] { kyr_hw_stop(sc, c.flag); });
    EXPECT_EQ(Journal({"kyrusb_", "kyr_wow"}), c.stop);
    // Derived from the expected journal: a stop that begins with kyr_wow_enable must leave the
    // chip running so that it can wake the host.
    const bool suspended = c.stop.front() != "kyr_wow_enable";
    EXPECT_EQ(hal->Count("Disable"), suspended ? 1 : 0) << "suspend unless wake is armed";
    sc->state &= ~KYR_ST_INVALID;  // as after a wake-up stop, the record stays usable
    Passive([&] { EXPECT_EQ(kyr_hw_start(sc, c.flag), STATUS_SUCCESS); });
    EXPECT_EQ(Journal({"kyrusb_", "kyr_wow"}), c.start);
    EXPECT_FALSE(sc->state & KYR_ST_INVALID);
  }
}

TEST_F(Glue, StartReportsATransportThatDidNotPowerUpOrAChipThatDidNotStart) {
  ASSERT_EQ(Attach(), STATUS_SUCCESS);
  K().usb_resume = STATUS_INVALID_DEVICE_STATE;
  Passive([&] { EXPECT_EQ(kyr_hw_start(sc, FALSE), STATUS_INVALID_DEVICE_STATE); });
  EXPECT_EQ(hal->Count("Reset"), 0) << "no chip initialisation on a transport that did not start";
  K().usb_resume = 0;
  // Queues a single failing result. The first reset uses it up, which is why kyr_hw_reinit
  // succeeds further down without any change here.
  hal->reset_results.push_back({0, 3});
  Passive([&] { EXPECT_EQ(kyr_hw_start(sc, FALSE), STATUS_UNSUCCESSFUL); });
  // The failed start leaves the device invalid, and the successful reinitialisation clears the bit
  // again.
  EXPECT_TRUE(sc->state & KYR_ST_INVALID);
  Passive([&] { EXPECT_EQ(kyr_hw_reinit(sc), STATUS_SUCCESS); });
  EXPECT_FALSE(sc->state & KYR_ST_INVALID);
}

TEST_F(Glue, StopOnAnInvalidDeviceDoesNothingAndShutdownIsAPlainStop) {
  Bring();
  kyr_hw_set_invalid(sc);
  EXPECT_TRUE(sc->state & KYR_ST_INVALID);
  hal->ClearCalls();
  kyrfake::Calls().clear();
  // Both forms of stop and the shutdown must return before they reach the transport or the chip.
  Passive([&] {
    kyr_hw_stop(sc, FALSE);
    kyr_hw_stop(sc, TRUE);
    kyr_hw_shutdown(sc);
  });
  EXPECT_TRUE(kyrfake::Calls().empty());
  // Clearing the bit by hand makes the record count as running again, so the next shutdown is a
  // first stop, with one Disable and one suspend.
  sc->state &= ~KYR_ST_INVALID;
  Passive([&] { kyr_hw_shutdown(sc); });
  EXPECT_EQ(Journal({"kyrusb_"}), (Strings{"kyrusb_suspend"}));
  EXPECT_EQ(hal->Count("Disable"), 1);
}

TEST_F(Glue, RadioBits) {
  Alloc();
  EXPECT_EQ(kyr_hw_get_sw_radio(sc), 0u);
  kyr_hw_set_sw_radio(sc, 1);
  EXPECT_EQ(sc->state, KYR_ST_SW_RADIO);
  EXPECT_EQ(kyr_hw_get_sw_radio(sc), 1u);
  EXPECT_EQ(kyr_hw_get_hw_radio(sc), 0u);
  kyr_hw_set_sw_radio(sc, 2);  // only bit 0 counts
  EXPECT_EQ(kyr_hw_get_sw_radio(sc), 0u);
  // Written directly to put unrelated bits in the state; the setter below must add its own bit and
  // leave these two alone.
  sc->state = KYR_ST_HW_RADIO | KYR_ST_INVALID;
  EXPECT_EQ(kyr_hw_get_hw_radio(sc), 1u);
  kyr_hw_set_sw_radio(sc, 1);
  EXPECT_EQ(sc->state, KYR_ST_HW_RADIO | KYR_ST_INVALID | KYR_ST_SW_RADIO);
}

TEST_F(Glue, ReceiveTransmitAndResetForwards) {
  Alloc();
  EXPECT_EQ(kyr_hw_rx_process(sc), STATUS_SUCCESS);
  // Any result but 0 from the receive tasklet is to come back as a failure; the call before this
  // one covers 0.
  K().rx_tasklet = 1;
  EXPECT_EQ(kyr_hw_rx_process(sc), STATUS_UNSUCCESSFUL);
  kyr_hw_rx_return(sc, nullptr);
  kyr_hw_tx_complete(sc);
  kyr_rxbuf_alloc(sc, 3904);
  kyr_rxbuf_free(sc, nullptr);
  kyr_hw_queue_reset(sc);
  // Compares the complete journal, so order and extra calls matter too. The allocation entry reads
  // kind, then size: the caller gave 3904 and the glue supplied kind 3.
  EXPECT_EQ(kyrfake::Calls(), (Strings{"kyr_rx_tasklet:0", "kyr_rx_tasklet:0", "kyr_rx_buf_return", "kyr_tx_tasklet",
                                       "MpWbufAlloc:3:3904", "MpWbufFreeRecv", "MpQueueInternalReset"}));
  EXPECT_EQ(kyr_get_tx_private_size(sc), 64u);
  EXPECT_EQ(kyr_get_rx_private_size(sc), 16u);
  // Constant answers that do not look at their arguments, so null is fine here; the fast-frame
  // tests pass kyr_zero_op to a flush.
  EXPECT_EQ(kyr_true_op(nullptr), 1u);
  EXPECT_EQ(kyr_zero_op(nullptr, nullptr), 0u);
}

TEST_F(Glue, OsServices) {
  Alloc();
  ULONG words = 0;
  kyr_os_get_cachewords(sc->osdev, &words);
  EXPECT_EQ(words, 8u) << "0 means 8 words";
  sc->osdev->cachewords = 16;
  kyr_os_get_cachewords(sc->osdev, &words);
  EXPECT_EQ(words, 16u);

  // Two neighbouring bytes with different values, so a read of one byte or in the wrong order is
  // noticed.
  adapter->config_space()[0x70] = 0x42;
  adapter->config_space()[0x71] = 0x43;
  Passive([&] {
    // A new baseline inside the test, so that the last live block is the one just allocated.
    plat::mem::MarkBaseline();
    PVOID tracked = kyr_os_malloc(sc->osdev, 40, NormalPoolPriority);
    ASSERT_NE(tracked, nullptr);
    EXPECT_EQ(plat::mem::LiveSinceBaseline().back().tag, MpPoolTag("KyrH"));
    kyr_os_free(tracked);
    UCHAR b[2] = {};
    kyr_os_read_pci_config(sc->osdev, 0x70, b, 2);
    EXPECT_EQ(b[0], 0x42);
    EXPECT_EQ(b[1], 0x43);
    PVOID dma = kyr_os_dma_alloc(sc->osdev, 128);
    ASSERT_NE(dma, nullptr);
    // DMA memory carries a different tag from kyr_os_malloc, and its release also takes the size,
    // so the two kinds of block are not interchangeable.
    EXPECT_EQ(plat::mem::LiveSinceBaseline().back().tag, MpPoolTag("KVam"));
    kyr_os_dma_free(dma, 128);
    const ULONGLONG t0 = OS_GET_TIME();
    const ULONG up0 = kyr_os_get_uptime_ms();
    NdisMSleep(1000);
    // NdisMSleep counts microseconds: 1,000 us is 1 ms, or 10,000 units of 100 ns. The exact
    // comparison needs a clock that moves by the sleep alone.
    EXPECT_EQ(OS_GET_TIME() - t0, 10'000u) << "100 ns units";
    NdisMSleep(999'000);
    // up0 was read before both sleeps, so 1,000 + 999,000 us make 1,000 ms.
    EXPECT_EQ(kyr_os_get_uptime_ms() - up0, 1000u);
  });
}

}  // namespace
