// A KV3301 object on the faked transport: built as the chip's allocation builds it (template,
// back pointers, query gate) without running the attach, so each test sets the state it needs.
// The commands it sends are read back from the fake's record.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <platform/machine.h>

#include "fake_usb.h"
#include "kyr_hal/kv3301/kv3301.h"
#include "../kyr/fakes/fake_services.h"

namespace kv3301test {

using Bytes = std::vector<UCHAR>;

// Bytes from hex tokens separated by spaces; "0*N" stands for N zero bytes.
inline Bytes Hex(const std::string& text) {
  Bytes out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    std::size_t end = text.find(' ', i);
    if (end == std::string::npos) end = text.size();
    std::string tok = text.substr(i, end - i);
    if (tok.rfind("0*", 0) == 0) {
      out.insert(out.end(), std::stoul(tok.substr(2)), 0);
    } else {
      for (std::size_t k = 0; k + 1 < tok.size(); k += 2) out.push_back(static_cast<UCHAR>(std::stoul(tok.substr(k, 2), nullptr, 16)));
    }
    i = end;
  }
  return out;
}

inline std::uint32_t Be32(const Bytes& b, std::size_t at) {
  return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// A sent command as the firmware reads it.
struct Cmd {
  std::uint32_t code = 0, seq = 0, length = 0;
  std::vector<std::uint32_t> words;  // the payload as big-endian words
  std::size_t wire = 0;
};
inline Cmd Decode(const Bytes& b) {
  Cmd c;
  c.length = Be32(b, 0);
  c.code = Be32(b, 4);
  c.seq = b[8] | b[9] << 8 | b[10] << 16 | std::uint32_t(b[11]) << 24;
  for (std::size_t at = 32; at + 4 <= c.length && at + 4 <= b.size(); at += 4) c.words.push_back(Be32(b, at));
  c.wire = b.size();
  return c;
}

// Answers the three queries on the faked transport as a firmware would, from values a test sets.
struct FakeFirmware {
  std::uint32_t modes = 0x0C, regdomain = 0x10;
  Bytes mac = {0x02, 0x3E, 0x10, 0x33, 0x01, 0x01};
  std::uint32_t mac_length = 6;
  std::map<std::uint32_t, std::uint32_t> eeprom;
  int regdomain_failures = 0;  // the first N regulatory queries go unanswered
  bool answer_modes = true;
  std::function<UCHAR(PUCHAR, USHORT)> deliver;  // the chip's reply hook

  void Install(kyr_hal* ah) {
    deliver = [ah](PUCHAR m, USHORT n) { return kv3301RecvMsg(ah, m, n); };
    usbhal::T().reply = [this](const usbhal::Sent& s) { Answer(s.bytes); };
  }
  void Answer(const Bytes& q) {
    std::uint32_t code = Be32(q, 4), id = Be32(q, 32);
    Bytes payload;
    auto word = [&](std::uint32_t v) {
      for (int i = 0; i < 4; i++) payload.push_back(static_cast<UCHAR>(v >> (24 - 8 * i)));
    };
    if (code == 4 && id == 13) {
      if (!answer_modes) return;
      word(0);
      word(modes);
    } else if (code == 4 && id == 10) {
      if (regdomain_failures > 0) {
        --regdomain_failures;
        return;
      }
      word(0);
      word(regdomain);
    } else if (code == 6 && id == 11) {
      word(mac_length);
      payload.insert(payload.end(), mac.begin(), mac.begin() + std::min<std::size_t>(mac.size(), mac_length));
      while (payload.size() % 4) payload.push_back(0);
    } else if (code == 66) {
      word(eeprom.count(id) ? eeprom[id] : 0);
    } else {
      return;
    }
    Bytes r(32, 0);
    std::uint32_t len = 32 + payload.size();
    for (int i = 0; i < 4; i++) {
      r[i] = static_cast<UCHAR>(len >> (24 - 8 * i));
      r[4 + i] = q[4 + i];
      r[8 + i] = q[8 + i];
    }
    r.insert(r.end(), payload.begin(), payload.end());
    deliver(r.data(), static_cast<USHORT>(r.size()));
  }
};

struct Kv3301Unit : ::testing::Test {
  plat::Machine machine;
  std::unique_ptr<kv3301_hal> obj;
  kyr_hal* ah = nullptr;
  kv3301_hal* h = nullptr;

  Kv3301Unit() {
    usbhal::T().Reset();
    kyrfake::Calls().clear();
    obj = std::make_unique<kv3301_hal>();
    std::memset(static_cast<void*>(obj.get()), 0, sizeof(kv3301_hal));
    h = obj.get();
    ah = &h->priv.ah;
    h->priv.ah = kv3301_template;
    std::memset(h->priv.ah_addr.bssid_mask, 0xff, 6);
    h->conn_id = -1;
    h->beacon_interval = 100;
    h->bmiss_threshold = 10;
    h->rate_cache_on = 1;
    h->edca_queue = KV3301_EDCA_NONE;
    for (ULONG& q : h->ac_queue) q = KV3301_EDCA_NONE;
    h->pairwise_owner = 0xFFFF;
    Passive([&] { KeInitializeEvent(&h->query_gate, SynchronizationEvent, TRUE); });
  }

  void Passive(const std::function<void()>& body) { machine.RunPassive("test", body); }
  std::vector<Cmd> Commands() const {
    std::vector<Cmd> out;
    for (const auto& s : usbhal::T().sent) out.push_back(Decode(s.bytes));
    return out;
  }
  std::vector<std::uint32_t> Codes() const {
    std::vector<std::uint32_t> out;
    for (const Cmd& c : Commands()) out.push_back(c.code);
    return out;
  }
  void ClearSent() { usbhal::T().sent.clear(); }
};

}  // namespace kv3301test
