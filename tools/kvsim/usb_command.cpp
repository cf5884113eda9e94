// `kvsim usb`: the USB adapters' attach and detach, with their bus timelines.
#include <cstdio>
#include <string>
#include <vector>

#include "args.h"
#include "command.h"

namespace kvsim::tools {
// Declared by hand, so it must be kept in step with the definition in usb_demo.cpp.
int UsbDemo(std::FILE* out);
}

namespace {

int Run(const std::vector<std::string>& args, const kvsim::Io& io) {
  static const kvsim::Usage usage{
      "usb", "",
      "Plugs in each simulated adapter (KV3301, KV3302, KV3303), lets the USB transport attach it\n"
      "(firmware download or microcode upload), attaches the chip layer, detaches both, and prints\n"
      "every transfer on the bus as a timeline.",
      {}, 0, 0, "kvsim usb"};
  kvsim::Args a;
  // When Parse returns false the command ends here with the code left in rc, before the demo
  // starts; otherwise the exit code is UsbDemo's, 1 when an adapter failed to attach.
  if (int rc = 0; !kvsim::Parse(usage, args, io, &a, &rc)) return rc;
  return kvsim::tools::UsbDemo(io.out);
}

const kvsim::Registration reg{"usb", "plugs in each simulated adapter, loads its firmware or microcode, shows the exchange", Run};

}  // namespace
