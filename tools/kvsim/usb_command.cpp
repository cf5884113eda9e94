// `kvsim usb`: the USB adapters' attach and detach, with their bus timelines.
#include <cstdio>
#include <string>
#include <vector>

#include "command.h"

namespace kvsim::tools {
int UsbDemo(std::FILE* out);
}

namespace {

int Run(const std::vector<std::string>& args) {
  if (!args.empty()) {
    std::fprintf(stderr, "kvsim usb: takes no arguments\n");
    return 2;
  }
  return kvsim::tools::UsbDemo(stdout);
}

const kvsim::Registration reg{"usb", "plugs in each simulated adapter, loads its firmware or microcode, shows the exchange", Run};

}  // namespace
