// Block-ack and channel-width frames as the 802.11 layer builds them from the driver core's values
// (those the core's aggregation, reordering and width tests show it producing), read back by the
// simulated world's own decoders: what a peer makes of them.
#include <gtest/gtest.h>

#include "mgmt_fixture.h"
#include "net80211/ieee80211_proto.h"

namespace {

using namespace n80test;

class BlockAckFrames : public MgmtTest {
 protected:
  void SetUp() override {
    MgmtTest::SetUp();
    P([&] { peer = ieee80211_tmp_node(vap, kPeer.b.data()); });
    ASSERT_NE(peer, nullptr);
  }
  void TearDown() override {
    P([&] { ieee80211_node_release(peer); });
    MgmtTest::TearDown();
  }
  sim::FrameView Sent() {
    auto v = sim::FrameView::Parse(LastSent().bytes);
    EXPECT_TRUE(v);
    return v ? *v : sim::FrameView{};
  }
  void Send(const ieee80211_action_req& req) {
    NTSTATUS st = STATUS_UNSUCCESSFUL;
    P([&] { st = ieee80211_send_action(peer, &req); });
    ASSERT_EQ(st, STATUS_SUCCESS);
  }
  ieee80211_node* peer = nullptr;
};

TEST_F(BlockAckFrames, AddbaRequestsCarryTheOriginatorsParameters) {
  struct Case {
    ULONG tid;
    USHORT seq;  // window start
  } cases[] = {{0, 0}, {5, 100}, {6, 4095}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "TID " << c.tid << " start " << c.seq);
    // The core's set-up: immediate policy, the TID in bits 2-5, 64 frames, the start << 4.
    fake::world().addba_setup_param = (USHORT)(64 << 6 | c.tid << 2 | 0x02);
    fake::world().addba_setup_timeout = 0;
    fake::world().addba_setup_seq = (USHORT)(c.seq << 4);
    Send({3, 0, c.tid, 0, 0});
    sim::FrameView v = Sent();
    EXPECT_EQ(v.a1, kPeer);
    auto r = sim::ParseAddbaRequest(v);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->tid(), (int)c.tid);
    EXPECT_EQ(r->policy(), 1);
    EXPECT_FALSE(r->amsdu());
    EXPECT_EQ(r->buffer_size(), 64);
    EXPECT_EQ(r->start_seq(), c.seq);
    EXPECT_EQ(r->timeout, 0);
    EXPECT_EQ(r->token, c.tid + 1);
  }
}

TEST_F(BlockAckFrames, AddbaResponsesDelbaAndWidth) {
  // The recipient's answer: the request's token, status 0 and the window it keeps (16 once lowered).
  fake::world().addba_resp_token = 9;
  fake::world().addba_resp_status = 0;
  fake::world().addba_setup_param = (USHORT)(16 << 6 | 2 << 2 | 0x02);
  Send({3, 1, 2, 0, 0});
  auto a = sim::ParseAddbaResponse(Sent());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->token, 9);
  EXPECT_EQ(a->status, sim::wifi::kStatusSuccess);
  EXPECT_EQ(a->tid(), 2);
  EXPECT_EQ(a->policy(), 1);
  EXPECT_EQ(a->buffer_size(), 16);

  for (ULONG initiator : {0u, 1u}) {
    Send({3, 2, 5, initiator, 39});
    auto d = sim::ParseDelba(Sent());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->tid(), 5);
    EXPECT_EQ(d->initiator(), initiator == 1);
    EXPECT_EQ(d->reason, 39);
  }

  // The {5, 0, width} notification names the radio's width after the switch.
  for (ULONG width : {0u, 1u}) {
    ic->ic_cwm_width = width;
    Send({5, 0, 0, 0, 0});
    auto w = sim::ParseWidthNotification(Sent());
    ASSERT_TRUE(w);
    EXPECT_EQ(w->width, width);
  }
}

TEST_F(BlockAckFrames, BlockAckRequestsMoveThePeersWindow) {
  // A given-up frame moves the window start past it; the start wraps at 4096.
  for (USHORT start : {3, 4095}) {
    SCOPED_TRACE(start);
    P([&] { ieee80211_send_bar(peer, 6, start); });
    auto b = sim::ParseBlockAckReq(Sent());
    ASSERT_TRUE(b);
    EXPECT_EQ(b->ra, kPeer);
    EXPECT_EQ(b->ta, kOwn);
    EXPECT_EQ(b->tid(), 6);
    EXPECT_EQ(b->start_seq(), start);
  }
}

}  // namespace
