// The adapter's whole life on the simulated host: load, initialise to Paused, restart, pause,
// reset, halt and unload, with the host checking the Native 802.11 contract and leaks.
#include <gtest/gtest.h>
#include <platform/machine.h>
#include <platform/verifier.h>

#include <cstring>

#include "fakes/fakes.h"
#include "host.h"
#include "winvista/mp_main.h"

namespace {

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
  EXPECT_EQ(space, 64u * 2342u);
  ad.Halt();
  // Nothing the driver allocated survives halt (unload would sweep tracked blocks).
  EXPECT_TRUE(plat::mem::LiveSinceBaseline().empty());
  EXPECT_TRUE(ad.contract_violations().empty());
  host.Unload();
  EXPECT_TRUE(fake::S().violations.empty());
}

}  // namespace
