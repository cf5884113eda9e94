// Fake of the transport calls the hardware layer makes: message buffers and sends are recorded
// (bytes as they would go on the pipe), a synchronous send may be answered by a test's reply
// hook, and the pipe, pump and resync calls are counted in kyrfake::Calls().
#pragma once

#include <functional>
#include <vector>

#include <platform/nt.h>

struct kyr_softc;

namespace usbhal {

struct Sent {
  std::vector<UCHAR> bytes;  // the wire length of bytes
  bool sync = false;
};

struct Transport {
  std::vector<Sent> sent;
  // Run by a synchronous send after the message is recorded (it may call the chip's RecvMsg).
  std::function<void(const Sent&)> reply;
  int fail_alloc_after = 0;  // the Nth next message buffer fails (0 = never)
  NTSTATUS send_status = 0;  // what every send answers
  int lose_replies = 0;      // the next N synchronous sends get no reply: STATUS_IO_TIMEOUT
  int live_buffers = 0;
  void Reset() { *this = Transport(); }
};
Transport& T();

}  // namespace usbhal
