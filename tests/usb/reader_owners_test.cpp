// Two adapters attached at once. Each reader's completions reach its own adapter through its
// context, and each reader's failures reach it through the list of readers' owners, which the
// failure callback searches by pipe. One adapter leaving (detached, or surprise-removed and then
// detached; the first listed or the last) is taken off the list while the other goes on working.
#include "transport_fixture.h"

#include <sstream>

namespace usbtest {
namespace {

using kvsim::usb::Fault;
using kvsim::usb::FaultRule;


class ReaderOwnersTest : public TransportTest {
 protected:
  struct Side {
    OtherAdapter* a;
    std::uint16_t chip;
    std::string name;
    kyrusb_softc* usb() const { return a->usb(); }
  };

  // Empty when the listed owner of each of the adapter's reader pipes is that adapter, in its role.
  static std::string Listed(const Side& s) {
    std::ostringstream out;
    for (UCHAR role : {KYRUSB_PIPE_MSGIN, KYRUSB_PIPE_RX}) {
      UCHAR found_role = 0xFF;
      kyrusb_softc* owner = kyrusb_reader_owner_of(s.usb()->pipes[role], &found_role);
      if (owner != s.usb() || found_role != role)
        out << s.name << ": pipe of role " << int(role) << " found " << (owner == nullptr ? "no owner" : "another owner")
            << " in role " << int(found_role) << "; ";
    }
    return out.str();
  }

  // The adapter's readers deliver to its own chip layer only, a failed receive read and a failed
  // message-in read are each counted on it (and restarted), and its exchange is answered.
  void ExpectWorks(const Side& s, const Side* other) {
    SCOPED_TRACE(s.name);
    const std::size_t other_received = other != nullptr ? other->a->chip.received.size() : 0;
    const std::size_t other_messages = other != nullptr ? other->a->chip.messages.size() : 0;
    const LONG other_resets = other != nullptr ? other->usb()->health.pipe_resets : 0;
    const LONG resets = s.usb()->health.pipe_resets;
    const std::uint8_t rx = RxEndpoint(s.chip);

    const UCHAR tag = static_cast<UCHAR>(s.chip & 0xFF);
    // A frame read; the read made after it fails and the reader is restarted; the next frame is
    // read by the restarted reader.
    s.a->device->AddFault(FaultRule{.kind = Fault::Error, .endpoint = rx, .count = 1});
    s.a->device->SendIn(rx, Bytes(64, tag));
    machine_.RunFor(50 * plat::kMs);
    s.a->device->SendIn(rx, Bytes(48, tag));
    machine_.RunFor(50 * plat::kMs);
    ASSERT_GE(s.a->chip.received.size(), 2u);
    EXPECT_EQ(s.a->chip.received[s.a->chip.received.size() - 2], Bytes(64, tag));
    EXPECT_EQ(s.a->chip.received.back(), Bytes(48, tag)) << "the restarted reader read nothing";
    EXPECT_EQ(s.usb()->health.pipe_resets - resets, 1) << "the receive read's failure was not counted here";

    // An exchange; the message-in read made after its reply fails, and the next exchange is
    // answered through the restarted reader.
    s.a->device->AddFault(FaultRule{.kind = Fault::Error, .endpoint = MsgInEndpoint(s.chip), .count = 1});
    for (int i = 0; i < 2; ++i) {
      const Bytes query = Query(s.chip, 0x9004);
      NTSTATUS status = STATUS_PENDING;
      Passive([&] {
        status = kyrusb_send_msg_sync(s.a->sc.get(), Message(s.a->sc.get(), query), static_cast<ULONG>(query.size()));
      });
      EXPECT_EQ(status, STATUS_SUCCESS) << "exchange " << i;
      machine_.RunFor(50 * plat::kMs);
    }
    EXPECT_EQ(s.usb()->health.pipe_resets - resets, 2) << "the message-in read's failure was not counted here";
    EXPECT_FALSE(kyrusb_is_gone(s.usb()));

    if (other != nullptr) {
      EXPECT_EQ(other->a->chip.received.size(), other_received) << "a frame reached the other adapter";
      EXPECT_EQ(other->a->chip.messages.size(), other_messages) << "a reply reached the other adapter";
      EXPECT_EQ(other->usb()->health.pipe_resets, other_resets) << "a failure was counted on the other adapter";
    }
  }
};

TEST_F(ReaderOwnersTest, EachAdapterKeepsItsOwnReadersAndOneLeavingLeavesTheOtherWorking) {
  const struct Case {
    const char* what;
    bool first_leaves;  // the first attached (listed after the second) leaves, or the second
    bool surprise;      // surprise-removed before it is detached
  } cases[] = {
      {"the first attached is detached", true, false},
      {"the second attached is detached", false, false},
      {"the first attached is surprise-removed", true, true},
      {"the second attached is surprise-removed", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Side first{&PlugOther(0x3302, "wlan1"), 0x3302, "first"};
    Side second{&PlugOther(0x3301, "wlan2"), 0x3301, "second"};
    ASSERT_NE(first.usb(), nullptr);
    ASSERT_NE(second.usb(), nullptr);
    for (const Side* s : {&first, &second}) Passive([&] { kyrusb_start_rx(s->a->sc.get()); });
    EXPECT_EQ(Listed(first) + Listed(second), "");
    ExpectWorks(first, &second);
    ExpectWorks(second, &first);

    const Side& leaving = c.first_leaves ? first : second;
    const Side& staying = c.first_leaves ? second : first;
    const WDFUSBPIPE left_pipes[] = {leaving.usb()->pipes[KYRUSB_PIPE_MSGIN], leaving.usb()->pipes[KYRUSB_PIPE_RX]};
    if (c.surprise) {
      // The leaving device's reads fail as gone: its record, and only its, is marked gone.
      leaving.a->device->SurpriseRemove();
      machine_.RunFor(100 * plat::kMs);
      EXPECT_TRUE(kyrusb_is_gone(leaving.usb()));
      EXPECT_FALSE(kyrusb_is_gone(staying.usb()));
      EXPECT_EQ(Listed(leaving) + Listed(staying), "") << "a record is listed until its detach";
      ExpectWorks(staying, nullptr);
    }
    DetachOther(*leaving.a);
    ASSERT_EQ(leaving.usb(), nullptr);
    for (WDFUSBPIPE pipe : left_pipes) {
      UCHAR role = 0xFF;
      EXPECT_EQ(kyrusb_reader_owner_of(pipe, &role), nullptr) << "the detached record is still listed";
    }
    EXPECT_EQ(Listed(staying), "");
    EXPECT_EQ(staying.usb()->reader_next, nullptr) << "the one record left links to another";
    ExpectWorks(staying, nullptr);

    DetachOther(*staying.a);
    for (WDFUSBPIPE pipe : left_pipes) {
      UCHAR role = 0xFF;
      EXPECT_EQ(kyrusb_reader_owner_of(pipe, &role), nullptr);
    }
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace usbtest
