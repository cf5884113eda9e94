// The Windows glue of the driver core: allocation, life cycle forwards, radio bits, receive and
// transmit forwards.
#include <cstring>

#include "kyr/kyr_softc.h"
#include "kyr/winvista/kyr_hw.h"
#include "kyr/winvista/kyr_osdep.h"
#include "winvista/mp_alloc.h"
#include "kyr_fixture.h"

namespace {

using kyrfake::Allocs;
using kyrfake::Calls;
using kyrfake::K;
using Strings = std::vector<std::string>;

// Calls the kyr_hw and kyr_os functions with a fake core and a fake transport beneath them, and
// reads from Calls() which of these were reached and in what order. A test starts with Alloc,
// which empties the log afterwards, and sets the results the fakes are to return. TearDown frees
// what the test still holds and then demands that no block is live. Tests that plant made-up HAL
// or wake pointers must set them back to null before they end, so that freeing does not meet them.
struct Glue : KyrMachine {
  kyr_softc* sc = nullptr;
  UCHAR station[64]{};
  UCHAR mp[64]{};
  void Alloc() {
    ASSERT_EQ(kyr_hw_alloc(handle(), &sc, reinterpret_cast<MP_ADAPTER*>(mp), reinterpret_cast<STA_CONTEXT*>(station)),
              STATUS_SUCCESS);
    Calls().clear();
  }
  void TearDown() override {
    // Null when the test never allocated or has already freed the object itself, so it is not
    // freed twice.
    if (sc != nullptr) kyr_hw_free(sc);
    EXPECT_TRUE(Allocs().live.empty()) << "leaked blocks";
    KyrMachine::TearDown();
  }
};

TEST_F(Glue, AllocSetsDefaultsAndFreeReleasesEverything) {
  Alloc();
  EXPECT_EQ(sc->osdev->adapter, handle());
  EXPECT_EQ(sc->osdev->mp, reinterpret_cast<MP_ADAPTER*>(mp));
  EXPECT_EQ(sc->osdev->sta, reinterpret_cast<STA_CONTEXT*>(station));
  EXPECT_EQ(kyr_hw_get_max_mpdu_len(sc), 2346u);
  EXPECT_EQ(sc->imask, 0xC0000071u);
  EXPECT_EQ(sc->state, 0u);
  EXPECT_EQ(sc->hal, nullptr);
  const kyr_divsel* d = sc->osdev->divsel;
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->count, 2u);
  EXPECT_EQ(d->total, 256u);
  EXPECT_EQ(d->entries[0].antenna, 1u);
  EXPECT_EQ(d->entries[0].selected, 1);
  EXPECT_EQ(d->entries[1].antenna, 2u);
  EXPECT_EQ(d->entries[1].selected, 1);
  EXPECT_EQ(d->entries[2].antenna, 0u);
  // Three blocks are live after a successful allocation; the failure test below fails each of
  // these steps in turn.
  ASSERT_EQ(Allocs().live.size(), 3u);
  for (const auto& a : Allocs().live) {
    EXPECT_EQ(a.tag, MpPoolTag("KyrH"));
    EXPECT_EQ(a.file, "kyr\\winvista\\kyr_hw");
    EXPECT_EQ(a.handle, handle());
  }
  kyr_hw_free(sc);
  sc = nullptr;
}

TEST_F(Glue, AllocFailureAtEachStepLeavesNothingBehind) {
  for (int step = 1; step <= 3; step++) {
    SCOPED_TRACE(step);
    Allocs().Reset();
    Allocs().fail_after = step;
    // A non-null start value shows that the function itself stores null on failure, so a caller
    // cannot go on with a stale pointer.
    kyr_softc* out = reinterpret_cast<kyr_softc*>(0x1);
    EXPECT_EQ(kyr_hw_alloc(handle(), &out, nullptr, nullptr), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(Allocs().live.empty());
  }
}

TEST_F(Glue, PreattachLeavesTheOutValues) {
  Alloc();
  // Nonzero values, so that an unwanted write of zero would be seen too.
  ULONG code = 7, value = 9;
  EXPECT_EQ(kyr_hw_preattach(sc, &code, &value), STATUS_SUCCESS);
  EXPECT_EQ(code, 7u);
  EXPECT_EQ(value, 9u);
}

TEST_F(Glue, AttachForwardsTheDeviceCodeAndRadioRecord) {
  Alloc();
  K().devid = 0x3303;
  Passive([&] { EXPECT_EQ(kyr_hw_attach(sc), STATUS_SUCCESS); });
  char want[80];
  // The device code is passed in hexadecimal form, and the radio record lies 0x10 bytes into the
  // station buffer.
  std::snprintf(want, sizeof want, "kyr_attach:3303:usb:%p", (void*)(station + 0x10));
  EXPECT_EQ(Calls(), (Strings{"kyrusb_attach", want}));
  EXPECT_TRUE(adapter->error_log().empty());
}

TEST_F(Glue, AttachFailures) {
  Alloc();
  // A transport failure comes back unchanged, with nothing logged or undone.
  K().usb_attach = STATUS_NDIS_DEVICE_FAILED;
  Passive([&] { EXPECT_EQ(kyr_hw_attach(sc), STATUS_NDIS_DEVICE_FAILED); });
  EXPECT_EQ(Calls(), (Strings{"kyrusb_attach"}));
  EXPECT_TRUE(adapter->error_log().empty());

  // A core failure detaches the transport and logs one entry without values.
  K().usb_attach = 0;
  // This value is not negative, so NT_SUCCESS would take it for success. The glue must treat any
  // nonzero result of the core as a failure, undo the transport and return the value unchanged.
  K().core_attach = 0x3FFFFFFF;
  Calls().clear();
  Passive([&] { EXPECT_EQ(kyr_hw_attach(sc), 0x3FFFFFFF); });
  ASSERT_EQ(Calls().size(), 3u);
  EXPECT_EQ(Calls()[2], "kyrusb_detach");
  ASSERT_EQ(adapter->error_log().size(), 1u);
  EXPECT_EQ(adapter->error_log()[0].code, 0xC000138Bu);
  EXPECT_TRUE(adapter->error_log()[0].values.empty());
}

TEST_F(Glue, StartAndStop) {
  Alloc();
  kyr_wow wow{};
  struct Case {
    const char* name;
    bool hal, wow_capable, wow_armed, flag;
    // The wake path needs all of it: a HAL object, the capability, an armed event and the caller's
    // flag. Only the last row has them; there stop arms wake-up in place of the suspend, and start
    // first wakes and suspends the chip before the usual resume and initialisation. Without a HAL
    // object, start ends after the transport's resume.
    Strings start, stop;
  } cases[] = {
      {"no HAL object", false, false, false, false, {"kyrusb_resume"}, {"kyr_hw_suspend", "kyrusb_suspend"}},
      {"plain", true, false, false, false, {"kyrusb_resume", "kyr_init:1"}, {"kyr_hw_suspend", "kyrusb_suspend"}},
      {"flag without wake support", true, false, true, true, {"kyrusb_resume", "kyr_init:1"},
       {"kyr_hw_suspend", "kyrusb_suspend"}},
      {"flag, wake events off", true, true, false, true, {"kyrusb_resume", "kyr_init:1"},
       {"kyr_hw_suspend", "kyrusb_suspend"}},
      {"wake armed, no flag", true, true, true, false, {"kyrusb_resume", "kyr_init:1"},
       {"kyr_hw_suspend", "kyrusb_suspend"}},
      {"wake armed", true, true, true, true, {"kyr_wow_wakeup", "kyr_hw_suspend", "kyrusb_resume", "kyr_init:1"},
       {"kyr_wow_enable", "kyrusb_suspend"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Any non-null address will do, because the core functions that would use the object are
    // fakes.
    sc->hal = c.hal ? reinterpret_cast<kyr_hal*>(0x10) : nullptr;
    sc->state2 = c.wow_capable ? (ULONG)KYR_ST2_WOW : 0u;
    // Without the capability there is no wake record either, so the armed events of that row are
    // out of reach.
    sc->wow = c.wow_capable ? &wow : nullptr;
    wow.events = c.wow_armed ? 2 : 0;
    // Cleared before stop and again before start, so that no bit left by one step changes the
    // next; KYR_ST_INVALID, for one, turns stop into a no-op.
    sc->state = 0;
    Calls().clear();
    Passive([&] { kyr_hw_stop(sc, c.flag); });
    EXPECT_EQ(Calls(), c.stop);
    sc->state = 0;
    Calls().clear();
    Passive([&] { EXPECT_EQ(kyr_hw_start(sc, c.flag), STATUS_SUCCESS); });
    EXPECT_EQ(Calls(), c.start);
  }
  sc->hal = nullptr;
  sc->wow = nullptr;
}

TEST_F(Glue, StartReportsAChipThatDidNotInitialise) {
  Alloc();
  sc->hal = reinterpret_cast<kyr_hal*>(0x10);
  // Both start and reinit must pass the chip's failure on to the caller.
  K().core_init = STATUS_UNSUCCESSFUL;
  Passive([&] { EXPECT_EQ(kyr_hw_start(sc, FALSE), STATUS_UNSUCCESSFUL); });
  Passive([&] { EXPECT_EQ(kyr_hw_reinit(sc), STATUS_UNSUCCESSFUL); });
  sc->hal = nullptr;
}

TEST_F(Glue, StartReportsATransportThatDidNotPowerUp) {
  Alloc();
  sc->hal = reinterpret_cast<kyr_hal*>(0x10);
  K().usb_resume = STATUS_INVALID_DEVICE_STATE;
  Passive([&] { EXPECT_EQ(kyr_hw_start(sc, FALSE), STATUS_INVALID_DEVICE_STATE); });
  EXPECT_EQ(Calls(), (Strings{"kyrusb_resume"})) << "no chip initialisation on a transport that did not start";
  sc->hal = nullptr;
}

TEST_F(Glue, StopOnAnInvalidDeviceDoesNothingAndShutdownIsAPlainStop) {
  Alloc();
  kyr_hw_set_invalid(sc);
  EXPECT_EQ(sc->state & KYR_ST_INVALID, KYR_ST_INVALID);
  // Stop is tried with and without the wake flag, and shutdown as well: none may touch a device
  // marked invalid.
  Passive([&] {
    kyr_hw_stop(sc, FALSE);
    kyr_hw_stop(sc, TRUE);
    kyr_hw_shutdown(sc);
  });
  EXPECT_TRUE(Calls().empty());
  sc->state = 0;
  Passive([&] { kyr_hw_shutdown(sc); });
  EXPECT_EQ(Calls(), (Strings{"kyr_hw_suspend", "kyrusb_suspend"}));
  Calls().clear();
  Passive([&] { kyr_hw_detach(sc); });
  // The core is detached before the transport, the reverse of the attach order, so the core still
  // has its transport while it shuts down.
  EXPECT_EQ(Calls(), (Strings{"kyr_detach", "kyrusb_detach"}));
}

TEST_F(Glue, RadioBits) {
  Alloc();
  EXPECT_EQ(kyr_hw_get_sw_radio(sc), 0u);
  kyr_hw_set_sw_radio(sc, 1);
  // Compares the whole state word, so setting the radio bit must not bring any other bit with it.
  EXPECT_EQ(sc->state, KYR_ST_SW_RADIO);
  EXPECT_EQ(kyr_hw_get_sw_radio(sc), 1u);
  EXPECT_EQ(kyr_hw_get_hw_radio(sc), 0u);
  // 2 & 1 is 0, so this switches the software radio bit off again.
  kyr_hw_set_sw_radio(sc, 2);  // only bit 0 counts
  EXPECT_EQ(kyr_hw_get_sw_radio(sc), 0u);
  sc->state = KYR_ST_HW_RADIO | KYR_ST_INVALID;
  EXPECT_EQ(kyr_hw_get_hw_radio(sc), 1u);
  // The hardware radio bit and the invalid bit are set at this point and must survive the change.
  kyr_hw_set_sw_radio(sc, 1);
  EXPECT_EQ(sc->state, KYR_ST_HW_RADIO | KYR_ST_INVALID | KYR_ST_SW_RADIO);
}

TEST_F(Glue, ReceiveTransmitAndResetForwards) {
  Alloc();
  EXPECT_EQ(kyr_hw_rx_process(sc), STATUS_SUCCESS);
  // The core reports with a plain number, and any nonzero one is turned into STATUS_UNSUCCESSFUL.
  K().rx_tasklet = 1;
  EXPECT_EQ(kyr_hw_rx_process(sc), STATUS_UNSUCCESSFUL);
  kyr_hw_rx_return(sc, nullptr);
  kyr_hw_tx_complete(sc);
  kyr_rxbuf_alloc(sc, 3904);
  kyr_rxbuf_free(sc, nullptr);
  kyr_hw_queue_reset(sc);
  EXPECT_EQ(Calls(), (Strings{"kyr_rx_tasklet:0", "kyr_rx_tasklet:0", "kyr_rx_buf_return", "kyr_tx_tasklet",
                              "MpWbufAlloc:3:3904", "MpWbufFreeRecv", "MpQueueInternalReset"}));
  EXPECT_EQ(kyr_get_tx_private_size(sc), 64u);
  EXPECT_EQ(kyr_get_rx_private_size(sc), 16u);
  // Both return a constant and are called with null, so they must not look at their arguments.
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

  PVOID tracked = kyr_os_malloc(sc->osdev, 40, NormalPoolPriority);
  ASSERT_NE(tracked, nullptr);
  // The block carries the same tag as those of kyr_hw_alloc but another file name. It is freed
  // below, or TearDown would report it.
  EXPECT_EQ(Allocs().live.back().tag, MpPoolTag("KyrH"));
  EXPECT_EQ(Allocs().live.back().file, "kyr\\winvista\\kyr_osdep");
  kyr_os_free(tracked);

  // Two different bytes at neighbouring offsets show that both are read and in the right order.
  adapter->config_space()[0x70] = 0x42;
  adapter->config_space()[0x71] = 0x43;
  Passive([&] {
    UCHAR b[2] = {};
    kyr_os_read_pci_config(sc->osdev, 0x70, b, 2);
    EXPECT_EQ(b[0], 0x42);
    EXPECT_EQ(b[1], 0x43);
    PVOID dma = kyr_os_dma_alloc(sc->osdev, 128);
    ASSERT_NE(dma, nullptr);
    kyr_os_dma_free(dma, 128);
    const ULONGLONG t0 = OS_GET_TIME();
    NdisMSleep(1000);
    // NdisMSleep takes microseconds: 1000 of them are 1 ms, or 10,000 units of 100 ns. The exact
    // comparison is possible because the machine's time is simulated.
    EXPECT_EQ(OS_GET_TIME() - t0, 10'000u) << "100 ns units";
  });
}

}  // namespace
