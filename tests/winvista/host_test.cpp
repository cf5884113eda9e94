// The adapter's whole life on the simulated host: load, initialise to Paused, restart, pause,
// reset, halt and unload, with the host checking the Native 802.11 contract and leaks.
#include <gtest/gtest.h>
#include <platform/machine.h>
#include <platform/verifier.h>

#include <cstring>

#include "fakes/fake_pm.h"
#include "fakes/fakes.h"
#include "host.h"
#include "winvista/mp_main.h"

namespace {

// Drives the miniport through a simulated NDIS host, from DriverEntry to unload, with the layers
// below it faked. Each test first resets the shared fake state, then builds the machine and host,
// loads the driver, adds an adapter from a registry profile and initialises it to Paused. Requests
// then travel through the host adapter into the driver, and the tests judge them by status, NDIS
// state and the calls the fakes recorded. Contract violations are read after Halt and before
// Unload.
TEST(HostLife, LoadInitialiseRestartPauseResetHaltUnload) {
  fake::Reset();
  plat::Machine machine;
  kvhost::Host host;
  ASSERT_EQ(host.LoadDriver(DriverEntry), STATUS_SUCCESS);
  plat::ndis::Profile profile;
  profile.SetDword("*TransmitBuffers", 64);
  kvhost::HostAdapter& ad = host.AddAdapter(profile);
  ASSERT_EQ(ad.Initialize(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(ad.ndis().state(), plat::ndis::State::Paused);
  ASSERT_EQ(ad.Restart(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(ad.CountStatus(NDIS_STATUS_DOT11_PHY_STATE_CHANGED), 1u);
  ASSERT_EQ(ad.Pause(), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(ad.Restart(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(ad.Reset(), NDIS_STATUS_SUCCESS);
  kvhost::OidResult r = ad.Query(OID_GEN_TRANSMIT_BUFFER_SPACE, 4);
  EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
  ULONG space = 0;
  std::memcpy(&space, r.data.data(), 4);
  // The 64 comes from the profile set before AddAdapter, so the answer shows that the registry
  // value reached the query: 64 * 2342 = 149888 bytes.
  EXPECT_EQ(space, 64u * 2342u);
  ad.Halt();
  // Nothing the driver allocated survives halt (unload would sweep tracked blocks).
  EXPECT_TRUE(plat::mem::LiveSinceBaseline().empty());
  EXPECT_TRUE(ad.contract_violations().empty());
  host.Unload();
  EXPECT_TRUE(fake::S().violations.empty());
}

TEST(HostLife, SleepPausesTheMiniportAndD0RestartsIt) {
  fake::Reset();
  fake::ResetPm();
  plat::Machine machine;
  kvhost::Host host;
  ASSERT_EQ(host.LoadDriver(DriverEntry), STATUS_SUCCESS);
  plat::ndis::Profile profile;
  kvhost::HostAdapter& ad = host.AddAdapter(profile);
  ASSERT_EQ(ad.Initialize(), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(ad.Restart(), NDIS_STATUS_SUCCESS);
  auto* mp = (PMP_ADAPTER)ad.ndis().context();
  fake::S().calls.clear();
  EXPECT_EQ(ad.SetPower(NdisDeviceStateD3).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(ad.ndis().state(), plat::ndis::State::Paused);
  // The record holds the NDIS enumeration value, in which D0 is 1 and D3 is 4.
  EXPECT_EQ(mp->DevicePowerState, 4u);
  EXPECT_TRUE(fake::Called("StaPowerDown:4"));
  // Wake-up set up while asleep, through the typed requests.
  fake::P().wakeSupported = true;
  EXPECT_EQ(ad.EnableWakeUp(0x2).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(ad.QueryWakeUp().data, (std::vector<UCHAR>{3, 0, 0, 0}));
  const std::vector<UCHAR> pattern = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4, 5, 6, 0x08, 0x06};
  // Each mask bit selects one pattern byte, lowest bit first: 0x3F covers bytes 0 to 5, and 0x30
  // covers bytes 12 and 13, leaving the six bytes between them unmatched.
  EXPECT_EQ(ad.AddWakePattern(pattern, {0x3F, 0x30}).status, NDIS_STATUS_SUCCESS);
  ASSERT_EQ(fake::P().patterns.size(), 1u);
  EXPECT_EQ(fake::P().patterns[0], pattern);
  EXPECT_EQ(fake::P().masks[0], (std::vector<UCHAR>{0x3F, 0x30}));
  EXPECT_EQ(ad.RemoveWakePattern(pattern, {0x3F, 0x30}).status, NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(fake::P().patterns.empty());
  EXPECT_EQ(ad.SetPower(NdisDeviceStateD0).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(ad.ndis().state(), plat::ndis::State::Running);
  EXPECT_EQ(mp->DevicePowerState, 1u);
  EXPECT_EQ(ad.QueryPnpCapabilities().bytes_written, 16u);
  // Both tunnel forms.
  kvhost::OidResult r = ad.TunnelShort(0xFF000003, {}, 8);
  EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(r.data[0], 40);
  r = ad.TunnelLong(1, 0xFF500005, {1, 0, 0, 0}, 36);
  EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
  // A 32-byte header plus the 4-byte mode value makes 36 bytes read.
  EXPECT_EQ(r.bytes_read, 36u);
  EXPECT_TRUE(fake::Called("kyr_set_radio_mode:1"));
  ad.Halt();
  EXPECT_TRUE(ad.contract_violations().empty());
  host.Unload();
}

}  // namespace
