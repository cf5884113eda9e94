// The PHY and MAC MIB requests: stored values and their clamps, operation mode, rates and link
// speed, channel and frequency sets, multicast list, regulatory domains, channel list and
// statistics sizes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "net80211/ieee80211_channel.h"
#include "net80211/ieee80211_oids.h"
#include "radio_fixture.h"

using namespace n80test;

namespace {

// Calls the Hw11 set and query requests on a freshly attached radio and checks the status, the
// value read back and the reported lengths. Tests change state through a request or directly in
// the ic, vap and BSS node, then read it back through the matching query. Requests that may retune
// or change the mode run inside r.Passive, and a request that pends finishes only when
// r.machine().Run() works off the deferred steps. The fakes record tunings and completions
// cumulatively, so a test clears those lists before the step it wants to measure.
class Mib : public ::testing::Test {
 public:
  void SetUp() override { ASSERT_EQ(r.Attach(WideChannels()), STATUS_SUCCESS); }
  ieee80211_ic* ic() { return r.ic(); }
  ieee80211_vap* vap() { return r.vap(); }
  // The PHY the operating system selected (OID_DOT11_CURRENT_PHY_ID).
  void UsePhy(ULONG mode) { ASSERT_EQ(Hw11SetCurrentPhyId(vap(), Hw11ModeToPhyId(ic(), mode)), NDIS_STATUS_SUCCESS); }
  Radio r;
};

TEST_F(Mib, StoredValuesAreClamped) {
  struct Case {
    const char* name;
    // Lambdas without captures convert to these plain function pointers, so the fixture has to
    // come in as an argument. A lambda that captured something would no longer fit the table.
    NDIS_STATUS (*set)(Mib&, ULONG);
    ULONG (*get)(Mib&);
    ULONG in, out;
  };
  auto rts_set = [](Mib& m, ULONG v) { return Hw11SetRtsThreshold(m.vap(), v); };
  auto rts_get = [](Mib& m) -> ULONG { return Hw11QueryRtsThreshold(m.vap()); };
  auto frag_set = [](Mib& m, ULONG v) { return Hw11SetFragmentationThreshold(m.vap(), v); };
  auto frag_get = [](Mib& m) -> ULONG { return Hw11QueryFragmentationThreshold(m.vap()); };
  auto bcn_set = [](Mib& m, ULONG v) { return Hw11SetBeaconPeriod(m.ic(), v); };
  auto bcn_get = [](Mib& m) -> ULONG { return Hw11QueryBeaconPeriod(m.ic()); };
  auto atim_set = [](Mib& m, ULONG v) { return Hw11SetAtimWindow(m.vap(), v); };
  auto atim_get = [](Mib& m) -> ULONG { return Hw11QueryAtimWindow(m.vap()); };
  // RTS has a ceiling of 2346 but no floor, so 0 stays 0. Fragmentation is held to 256..2346 and
  // the beacon period to 25..500. The ATIM window is cut to a byte before its floor of 25 applies:
  // 300 - 256 = 44 stands, while 270 - 256 = 14 is raised to 25. With the floor applied before the
  // cut, 270 would end as 14.
  const std::vector<Case> cases = {
      {"RTS 3000", rts_set, rts_get, 3000, 2346},     {"RTS 500", rts_set, rts_get, 500, 500},
      {"RTS 0", rts_set, rts_get, 0, 0},              {"fragmentation 100", frag_set, frag_get, 100, 256},
      {"fragmentation 5000", frag_set, frag_get, 5000, 2346},
      {"fragmentation 1500", frag_set, frag_get, 1500, 1500},
      {"beacon 10", bcn_set, bcn_get, 10, 25},        {"beacon 1000", bcn_set, bcn_get, 1000, 500},
      {"beacon 100", bcn_set, bcn_get, 100, 100},     {"ATIM 300 (a byte: 44)", atim_set, atim_get, 300, 44},
      {"ATIM 10", atim_set, atim_get, 10, 25},        {"ATIM 270 (a byte: 14, raised)", atim_set, atim_get, 270, 25},
      {"ATIM 100", atim_set, atim_get, 100, 100},
  };
  for (const Case& c : cases) {
    // A clamped value still reports success, so the query below is the one place where the clamp
    // shows.
    EXPECT_EQ(c.set(*this, c.in), NDIS_STATUS_SUCCESS) << c.name;
    EXPECT_EQ(c.get(*this), c.out) << c.name;
  }
}

TEST_F(Mib, OperationMode) {
  DOT11_CURRENT_OPERATION_MODE m{};
  Hw11QueryCurrentOperationMode(ic(), &m);
  EXPECT_EQ(m.uCurrentOpMode, DOT11_OPERATION_MODE_EXTENSIBLE_STATION);
  m.uCurrentOpMode = DOT11_OPERATION_MODE_NETWORK_MONITOR;
  r.Passive([&] { EXPECT_EQ(Hw11SetCurrentOperationMode(ic(), &m), NDIS_STATUS_SUCCESS); });
  EXPECT_EQ(ic()->ic_opmode, IEEE80211_OPMODE_MONITOR);
  // The extensible station mode is accepted and changes nothing: the radio stays a monitor.
  m.uCurrentOpMode = DOT11_OPERATION_MODE_EXTENSIBLE_STATION;
  r.Passive([&] { EXPECT_EQ(Hw11SetCurrentOperationMode(ic(), &m), NDIS_STATUS_SUCCESS); });
  EXPECT_EQ(ic()->ic_opmode, IEEE80211_OPMODE_MONITOR);
  Hw11QueryCurrentOperationMode(ic(), &m);
  EXPECT_EQ(m.uCurrentOpMode, DOT11_OPERATION_MODE_NETWORK_MONITOR);
  m.uCurrentOpMode = 2;  // an access point
  r.Passive([&] { EXPECT_EQ(Hw11SetCurrentOperationMode(ic(), &m), NDIS_STATUS_NOT_ACCEPTED); });
}

TEST_F(Mib, OperationalRatesAndLinkSpeed) {
  UsePhy(IEEE80211_MODE_11G);
  // A set longer than the 30 a rate set holds is refused and leaves the set alone.
  DOT11_RATE_SET before{};
  Hw11QueryOperationalRateSet(ic(), &before);
  // An empty set would make the memcmp further down compare zero bytes and pass without proving
  // anything.
  ASSERT_GT(before.uRateSetLength, 0u);
  DOT11_RATE_SET big{};
  big.uRateSetLength = 126;
  // The whole array is filled, so a refused set that was copied even in part would differ from the
  // snapshot in length or bytes.
  std::memset(big.ucRateSet, 0x16, sizeof(big.ucRateSet));
  EXPECT_EQ(Hw11SetOperationalRateSet(ic(), &big), NDIS_STATUS_INVALID_DATA);
  DOT11_RATE_SET after{};
  Hw11QueryOperationalRateSet(ic(), &after);
  EXPECT_EQ(after.uRateSetLength, before.uRateSetLength);
  EXPECT_EQ(std::memcmp(after.ucRateSet, before.ucRateSet, before.uRateSetLength), 0);
  // Thirty rates fit.
  DOT11_RATE_SET thirty{};
  thirty.uRateSetLength = 30;
  // The rates run from 2 to 31, so they are distinct and none has the basic bit 0x80.
  for (int i = 0; i < 30; ++i) thirty.ucRateSet[i] = static_cast<UCHAR>(2 + i);
  EXPECT_EQ(Hw11SetOperationalRateSet(ic(), &thirty), NDIS_STATUS_SUCCESS);
  Hw11QueryOperationalRateSet(ic(), &after);
  EXPECT_EQ(after.uRateSetLength, 30u);

  // Link speed: the BSS node's last rate (basic bit cleared), else the channel's operational set,
  // 0 when both are empty.
  ieee80211_node* bss = vap()->iv_bss;
  ASSERT_NE(bss, nullptr);
  bss->ni_rates.rs_nrates = 2;
  bss->ni_rates.rs_rates[0] = 0x82;
  // 0xEC without the basic bit 0x80 is 0x6C, or 108 units of 500 kbit/s, which gives 54000000. The
  // entry before it is 1 Mbit/s, so reading the wrong end of the set would show.
  bss->ni_rates.rs_rates[1] = 0xEC;
  EXPECT_EQ(Hw11QueryLinkSpeed(vap()), 54000000u);
  bss->ni_rates.rs_nrates = 0;
  // The pointer reaches into the ic itself, so the writes below change the set that the link speed
  // falls back to. The mode of the current channel picks which set that is.
  ieee80211_rateset* op = &ic()->ic_op_rates[ieee80211_chan2mode(ic()->ic_curchan)];
  op->rs_nrates = 1;
  // 0x96 without the basic bit is 22 units of 500 kbit/s, hence 11000000.
  op->rs_rates[0] = 0x96;
  EXPECT_EQ(Hw11QueryLinkSpeed(vap()), 11000000u);
  op->rs_nrates = 0;
  EXPECT_EQ(Hw11QueryLinkSpeed(vap()), 0u);
}

TEST_F(Mib, ChannelAndFrequencySets) {
  UsePhy(IEEE80211_MODE_11A);
  EXPECT_EQ(Hw11SetCurrentChannel(ic(), 6), NDIS_STATUS_INVALID_DATA);  // an 11a PHY has frequencies
  // The frequency already current: done without a retune.
  ieee80211_channel* c36 = Hw11FindChannelByMode(ic(), 36, IEEE80211_MODE_11A);
  ASSERT_NE(c36, nullptr);
  // Channel 36 is made current first, so that the request for 36 below asks for no change.
  r.Passive([&] { Hw11SetChannelNow(ic(), c36); });
  // Drops whatever the setup tuned, leaving the list to show just what the request does.
  fake::world().tuned.clear();
  // The request takes a channel number, 36 or 40, and not a value in megahertz.
  r.Passive([&] { EXPECT_EQ(Hw11SetCurrentFrequency(ic(), 36), NDIS_STATUS_SUCCESS); });
  // Deferred work gets its chance to run here. Without this step a retune that was queued by
  // mistake would go unnoticed by the two checks below.
  r.machine().Run();
  EXPECT_TRUE(fake::world().tuned.empty());
  EXPECT_TRUE(fake::neighbours().completed_oids.empty());
  r.Passive([&] { EXPECT_EQ(Hw11SetCurrentFrequency(ic(), 40), NDIS_STATUS_PENDING); });
  r.machine().Run();
  EXPECT_EQ(fake::world().tuned, std::vector<int>{40});
  EXPECT_EQ(fake::neighbours().completed_oids, std::vector<NDIS_STATUS>{NDIS_STATUS_SUCCESS});

  // 11g: channel 6 pends until the retune has happened, then the request completes.
  UsePhy(IEEE80211_MODE_11G);
  fake::neighbours().completed_oids.clear();
  fake::world().tuned.clear();
  r.Passive([&] { EXPECT_EQ(Hw11SetCurrentChannel(ic(), 6), NDIS_STATUS_PENDING); });
  EXPECT_TRUE(fake::neighbours().completed_oids.empty());
  r.machine().Run();
  EXPECT_EQ(fake::world().tuned, std::vector<int>{6});
  EXPECT_EQ(fake::neighbours().completed_oids, std::vector<NDIS_STATUS>{NDIS_STATUS_SUCCESS});
  ULONG chan = 0;
  EXPECT_EQ(Hw11QueryCurrentChannel(ic(), &chan), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(chan, 6u);
  // 256 + 6 has 6 as its low byte, so a number cut to a byte before the range check would pass as
  // channel 6.
  for (ULONG bad : {0u, 14u, 256u + 6u}) {
    r.Passive([&] { EXPECT_EQ(Hw11SetCurrentChannel(ic(), bad), NDIS_STATUS_INVALID_DATA) << bad; });
  }
}

TEST_F(Mib, MulticastList) {
  // Forty addresses make 240 bytes, and byte i holds the value i. No value repeats, so a shifted
  // or swapped address shows up in the comparison.
  std::vector<UCHAR> addrs(40 * 6);
  for (size_t i = 0; i < addrs.size(); ++i) addrs[i] = static_cast<UCHAR>(i);
  // Two addresses; a buffer of one is too short and learns the length the list needs.
  ASSERT_EQ(Hw11SetMulticastList(ic(), addrs.data(), 12), NDIS_STATUS_SUCCESS);
  UCHAR out[40 * 6] = {};
  // The length works both ways: it goes in as the size of the buffer and comes back as the bytes
  // written or needed.
  ULONG len = 6;
  EXPECT_EQ(Hw11QueryMulticastList(ic(), out, &len), NDIS_STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(len, 12u);
  len = sizeof(out);
  EXPECT_EQ(Hw11QueryMulticastList(ic(), out, &len), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(len, 12u);
  EXPECT_EQ(std::memcmp(out, addrs.data(), 12), 0);
  // More than the 32 entries the list holds: the first 32 are kept, nothing is written past them.
  ASSERT_EQ(Hw11SetMulticastList(ic(), addrs.data(), static_cast<ULONG>(addrs.size())), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(ieee80211_mcast_count(ic()), 32u);
  // The buffer has room for all 40 addresses, so the 192 bytes returned, 32 * 6, come from the
  // limit of the list and not from the buffer.
  len = sizeof(out);
  EXPECT_EQ(Hw11QueryMulticastList(ic(), out, &len), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(len, 192u);
}

TEST_F(Mib, RegulatoryDomainsAndChannelList) {
  // The support structure already contains the first entry, so six more make room for seven. The
  // alignment is needed because the byte array is read through a structure pointer.
  alignas(8) UCHAR buf[sizeof(DOT11_REG_DOMAINS_SUPPORT_VALUE) + 6 * sizeof(DOT11_REG_DOMAIN_VALUE)] = {};
  auto* d = reinterpret_cast<DOT11_REG_DOMAINS_SUPPORT_VALUE*>(buf);
  // The second argument counts entries, not bytes. With room for 6 nothing is stored, yet the
  // total of 7 is reported so that a caller can retry.
  EXPECT_EQ(Hw11QueryRegDomainsSupportValue(ic(), 6, d), NDIS_STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(d->uNumOfEntries, 0u);
  EXPECT_EQ(d->uTotalNumOfEntries, 7u);
  EXPECT_EQ(Hw11QueryRegDomainsSupportValue(ic(), 7, d), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(d->uNumOfEntries, 7u);
  EXPECT_EQ(d->dot11RegDomainValue[6].uRegDomainsSupportIndex, 6u);
  EXPECT_EQ(d->dot11RegDomainValue[6].uRegDomainsSupportValue, 0x40u);

  const ULONG n = static_cast<ULONG>(ic()->ic_nchans);
  // The layout is 8 bytes of header and 8 bytes for each channel. The 0xAA fill reveals which
  // bytes the query leaves alone.
  std::vector<UCHAR> list(8 + 8 * n, 0xAA);
  // Starts at 99 so that the 0 expected after the short call must have been written by the query.
  ULONG written = 99, needed = 0;
  EXPECT_EQ(Hw11QueryChannelList(ic(), list.data(), 8 + 8 * n - 1, &written, &needed), NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(needed, 8 + 8 * n);
  EXPECT_EQ(Hw11QueryChannelList(ic(), list.data(), static_cast<ULONG>(list.size()), &written, &needed),
            NDIS_STATUS_SUCCESS);
  EXPECT_EQ(written, needed);
  EXPECT_EQ(list[0], 0xAA);  // the caller's field
  ULONG count = 0;
  // The count sits at offset 4 and the first entry at offset 8, with a two-byte frequency followed
  // by the channel number at offset 10. Copying the bytes out avoids relying on the alignment of
  // the vector.
  std::memcpy(&count, &list[4], 4);
  EXPECT_EQ(count, n);
  USHORT mhz = 0;
  std::memcpy(&mhz, &list[8], 2);
  EXPECT_EQ(mhz, ic()->ic_channels[0].chan_freq);
  EXPECT_EQ(list[10], ic()->ic_channels[0].chan_ieee);
}

TEST_F(Mib, StatisticsSizes) {
  const ULONG phys = ic()->ic_hw11->PhyCount;
  ASSERT_GT(phys, 0u);
  // The size grows by 144 bytes with each PHY; two PHYs, for example, need 256 + 288 = 544.
  const ULONG size = 256 + 144 * phys;
  std::vector<UCHAR> buf(size);
  ULONG written = 0, needed = 0;
  auto* st = reinterpret_cast<DOT11_STATISTICS*>(buf.data());
  EXPECT_EQ(Hw11QueryStatistics(vap(), st, size - 1, &written, &needed), NDIS_STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(needed, size);
  // The same three failures must appear in three places: the unicast MAC counters, ifInErrors of
  // the general statistics and the single receive error counter.
  vap()->iv_mac_stats[IEEE80211_MAC_STATS_UCAST].ms_rx_failures = 3;
  EXPECT_EQ(Hw11QueryStatistics(vap(), st, size, &written, &needed), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(written, size);
  EXPECT_EQ(st->MacUcastCounters.ullReceivedFailureFrameCount, 3u);

  alignas(8) UCHAR gen[sizeof(NDIS_STATISTICS_INFO)] = {};
  EXPECT_EQ(Hw11QueryGeneralStatistics(vap(), OID_GEN_STATISTICS, gen, &written), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(written, 152u);
  const auto* info = reinterpret_cast<const NDIS_STATISTICS_INFO*>(gen);
  EXPECT_EQ(info->Header.Type, 0x80);
  EXPECT_EQ(info->Header.Revision, 1);
  EXPECT_EQ(info->Header.Size, 152);
  EXPECT_EQ(info->SupportedStatistics, 0x471u);
  EXPECT_EQ(info->ifInErrors, 3u);
  // The single counter is returned as 64 bits, which is why 8 bytes are reported as written.
  ULONGLONG v = 0;
  EXPECT_EQ(Hw11QueryGeneralStatistics(vap(), OID_GEN_RCV_ERROR, &v, &written), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(written, 8u);
  EXPECT_EQ(v, 3u);
}

}  // namespace
