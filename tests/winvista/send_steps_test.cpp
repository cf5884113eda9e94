// Send-path steps on the simulated host: lists held while a scan is away from home go out when the
// scan comes home or ends, without another send from above; lists waiting for a TX context take
// the contexts that frames failed at once gave back; and a frame whose first MDL cannot hold its
// header and LLC/SNAP fails.
#include <gtest/gtest.h>
#include <platform/machine.h>

#include <cstring>
#include <memory>

#include "fakes/fakes.h"
#include "host.h"
#include "winvista/mp_main.h"
#include "winvista/mp_scan.h"
#include "winvista/mp_send.h"

namespace {

const UCHAR kAp[6] = {0x00, 0x1A, 0x2B, 0x00, 0x00, 0x01};
const UCHAR kFar[6] = {0x00, 0x1A, 0x2B, 0x00, 0x00, 0x55};

std::vector<UCHAR> DataFrame(UCHAR tag, size_t body = 100) {
  std::vector<UCHAR> f(24 + 8 + body, 0);
  f[0] = 0x08;
  f[1] = 0x01;
  std::memcpy(&f[4], kAp, 6);
  std::memcpy(&f[10], fake::S().mac, 6);
  std::memcpy(&f[16], kFar, 6);
  const UCHAR snap[8] = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00};
  std::memcpy(&f[24], snap, 8);
  if (body > 0) f[32] = tag;
  return f;
}

class SendSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Reset();
    machine = std::make_unique<plat::Machine>();
    host = std::make_unique<kvhost::Host>();
    ASSERT_EQ(host->LoadDriver(DriverEntry), STATUS_SUCCESS);
    ad = &host->AddAdapter(profile);
    ASSERT_EQ(ad->Initialize(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(ad->Restart(), NDIS_STATUS_SUCCESS);
    mp = (PMP_ADAPTER)ad->ndis().context();
  }
  void TearDown() override {
    ad->Halt();
    EXPECT_EQ(ad->sends_pending(), 0u);
    EXPECT_TRUE(ad->contract_violations().empty());
    host->Unload();
    EXPECT_TRUE(fake::S().violations.empty());
    host.reset();
    machine.reset();
  }
  void Run(const std::function<void()>& fn) { host->RunPassive(fn, false); }

  std::unique_ptr<plat::Machine> machine;
  std::unique_ptr<kvhost::Host> host;
  plat::ndis::Profile profile;
  kvhost::HostAdapter* ad = nullptr;
  PMP_ADAPTER mp = nullptr;
};

TEST_F(SendSteps, ListsHeldByAScanGoOutWhenTheScanComesHomeOrEnds) {
  const struct {
    const char* name;
    std::function<void(PMP_ADAPTER)> call;
  } rows[] = {
      {"back at home between channels", [](PMP_ADAPTER a) { MpResumeSends(a); }},
      {"scan complete", [](PMP_ADAPTER a) { MpScanComplete(a, NDIS_STATUS_SUCCESS); }},
  };
  UCHAR tag = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    MpSetFlag(mp, MP_FLAG_SCANNING);
    fake::S().scanTxAllowed = 0;
    const size_t before = fake::S().transmitted.size();
    ad->SendChain({DataFrame(++tag), DataFrame(++tag)});
    ASSERT_EQ(MpQueueDepth(&mp->PendingSendQueue), 2u);
    // The radio is at home again (or the scan is over): the 802.11 layer tells the adapter.
    fake::S().scanTxAllowed = 1;
    Run([&] { row.call(mp); });
    EXPECT_EQ(fake::S().transmitted.size(), before + 2) << "sent without another send from above";
    EXPECT_TRUE(MpIsQueueEmpty(&mp->PendingSendQueue));
    MpClearFlag(mp, MP_FLAG_SCANNING);
  }
  EXPECT_EQ(mp->Flags & (LONG)(MP_FLAG_SCAN_FULL | MP_FLAG_SCAN_RESTRICTED | MP_FLAG_SCANNING), 0);
}

TEST_F(SendSteps, TheFirstMdlMustHoldTheHeaderAndLlcSnap) {
  const struct {
    size_t body;
    ULONG split;
    bool handedOver;
  } rows[] = {
      {100, 31, false}, {100, 32, true}, {100, 24, false}, {100, 33, true},
      // A frame shorter than 32 bytes needs only itself in the first MDL.
      {0, 0, true},
  };
  UCHAR tag = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "split at " << row.split << ", body " << row.body);
    std::vector<UCHAR> frame = DataFrame(++tag, row.body);
    if (row.body == 0) frame.resize(28);
    kvhost::SendOptions o;
    o.split_at = row.split;
    const size_t before = fake::S().transmitted.size();
    const size_t index = ad->sent().size();
    ad->SendFrame(frame, o);
    EXPECT_EQ(fake::S().transmitted.size(), before + (row.handedOver ? 1 : 0));
    if (!row.handedOver) {
      ASSERT_TRUE(ad->sent()[index].completed);
      EXPECT_EQ(ad->sent()[index].status, NDIS_STATUS_FAILURE);
    } else {
      EXPECT_EQ(fake::S().transmitted.back()->len, frame.size());
    }
  }
}

// Few TX contexts, so that a chain outgrows them.
class SendStepsFewContexts : public SendSteps {
 protected:
  void SetUp() override {
    profile.SetDword("*TransmitBuffers", 64);
    SendSteps::SetUp();
  }
};

TEST_F(SendStepsFewContexts, ListsWaitingForAContextTakeThoseOfFramesFailedAtOnce) {
  ASSERT_EQ(mp->TxContextCount, 64u);
  // The 802.11 layer fails the first `failed` frames as it takes them (no transmit follows, so
  // no transmit-done upcall) and keeps the rest.
  const struct {
    size_t failed;
    size_t lists;
  } rows[] = {{80, 80}, {64, 80}, {200, 200}};
  size_t tag = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.failed << " of " << row.lists << " failed");
    size_t seen = 0;
    fake::S().onTransmit = [&](wbuf* wb) -> NTSTATUS {
      if (seen++ >= row.failed) return 0;
      wb->status |= WBUF_STATUS_TX_FAILED;
      wbuf_complete(wb);
      return STATUS_UNSUCCESSFUL;
    };
    std::vector<std::vector<UCHAR>> chain;
    for (size_t i = 0; i < row.lists; i++) chain.push_back(DataFrame((UCHAR)++tag));
    const size_t first = ad->sent().size();
    ad->SendChain(chain);
    EXPECT_TRUE(MpIsQueueEmpty(&mp->PendingSendQueue));
    EXPECT_EQ(seen, row.lists) << "every list reached the 802.11 layer";
    size_t failures = 0;
    for (size_t i = first; i < ad->sent().size(); i++)
      if (ad->sent()[i].completed && ad->sent()[i].status == NDIS_STATUS_FAILURE) failures++;
    EXPECT_EQ(failures, row.failed);
    host->RunPassive(
        [&] {
          fake::CompleteOutstanding(fake::S().outstanding.size(), 0);
          MpFlushCompletedSends(mp, TRUE);
        },
        true);
    EXPECT_EQ(ad->sends_pending(), 0u);
  }
}

}  // namespace
