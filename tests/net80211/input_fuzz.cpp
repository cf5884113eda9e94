// Fuzz target over the frame input: the first byte chooses the radio's setting (op mode, padded
// headers, safe mode, an installed software key, a wide packet filter), the rest is the frame as
// the driver core's tasklet hands it over. Every buffer must come back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fakes/fake_data.h"
#include "net80211/ieee80211_input.h"
#include "net80211/ieee80211_node.h"
#include "radio_fixture.h"

namespace {

const UCHAR kBssid[6] = {0x00, 0x1A, 0x2B, 0x00, 0x00, 0x01};

n80test::Radio& TheRadio() {
  static n80test::Radio* radio = [] {
    auto* r = new n80test::Radio;
    if (r->Attach() != STATUS_SUCCESS) std::abort();
    ieee80211_vap* vap = r->vap();
    std::memcpy(vap->iv_bss->ni_bssid, kBssid, 6);
    std::memcpy(vap->iv_bss->ni_macaddr, kBssid, 6);
    vap->iv_state = IEEE80211_STATE_RUN;
    // A software CCMP pairwise key and group key, so that protected frames reach the cipher.
    vap->iv_caps = 0;
    r->Passive([&] {
      ieee80211_key* keys[2] = {&vap->iv_bss->ni_ucastkey, &vap->iv_nw_keys[1]};
      for (int i = 0; i < 2; i++) {
        const UCHAR flags = IEEE80211_KEY_RECV | (i == 0 ? IEEE80211_KEY_XMIT : IEEE80211_KEY_GROUP);
        if (!ieee80211_crypto_key_alloc(vap, IEEE80211_CIPHER_AES_CCM, flags, keys[i])) std::abort();
        std::memset(keys[i]->wk_key, 0x5A + i, 16);
        keys[i]->wk_keylen = 16;
        if (!ieee80211_crypto_key_set(vap, keys[i], i == 0 ? kBssid : nullptr, i == 0 ? vap->iv_bss : nullptr))
          std::abort();
      }
    });
    return r;
  }();
  return *radio;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 4000) return 0;
  n80test::Radio& r = TheRadio();
  ieee80211_ic* ic = r.ic();
  const std::uint8_t setting = data[0];
  static const ULONG kModes[4] = {IEEE80211_OPMODE_STATION, IEEE80211_OPMODE_IBSS, IEEE80211_OPMODE_AP,
                                  IEEE80211_OPMODE_MONITOR};
  ic->ic_opmode = kModes[setting & 3];
  ic->ic_flags = (setting & 0x04) ? (ic->ic_flags | IEEE80211_F_DATAPAD) : (ic->ic_flags & ~IEEE80211_F_DATAPAD);
  ic->ic_flags_ext = (setting & 0x08) ? (ic->ic_flags_ext | IEEE80211_FEXT_SAFEMODE)
                                      : (ic->ic_flags_ext & ~IEEE80211_FEXT_SAFEMODE);
  ic->ic_packet_filter = (setting & 0x10) ? 0xFFFFFFFF : (NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_BROADCAST);
  fake::SetOnHomeChannel(ic, (setting & 0x20) == 0);
  const std::vector<UCHAR> frame(data + 1, data + size);
  if (frame.size() < 16) return 0;  // the driver core delivers nothing shorter
  r.machine().RunAsDpc("rx", [&] {
    wbuf* wb = fake::RxFrame(frame);
    if (ic->ic_opmode == IEEE80211_OPMODE_MONITOR) {
      ieee80211_input_monitor(ic, wb, 0);
      return;
    }
    fake::TaskletInput(ic, wb);
  });
  // Held fragments are the node's; ageing gives them back.
  fake::data().ticks += 1000;
  r.machine().RunAsDpc("age", [&] { ieee80211_defrag_age(r.vap(), 512); });
  if (fake::data().rx_out != 0 || fake::data().split_out != 0) std::abort();
  fake::data().indications.clear();
  return 0;
}
