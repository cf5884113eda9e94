// The framework's USB objects against a small device model.
#include <gtest/gtest.h>

#include <cstring>

#include <platform/faults.h>
#include <platform/verifier.h>

#include "loop_device.h"
#include "usb_fixture.h"

namespace kvtest {
namespace {

// The first character sits in the lowest byte, 0x75 for 'u', so on this little-endian platform a
// tag lies in memory in reading order.
constexpr ULONG kTagUsbi = 0x69627375;  // "usbi"
constexpr ULONG kTagUtxp = 0x70787475;  // "utxp"

// Filled by OnWriteDone through the context pointer. A test must keep its WriteLog alive until the
// request has completed, which may be after the Passive body that sent it.
struct WriteLog {
  int completions = 0;
  NTSTATUS last = 0;
  KIRQL irql = 0;
};

// Gets the WriteLog as the context set with WdfRequestSetCompletionRoutine. It only records: the
// request is left completed, so a test that sends it again must call WdfRequestReuse first.
VOID OnWriteDone(WDFREQUEST request, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS params, WDFCONTEXT context) {
  auto* log = static_cast<WriteLog*>(context);
  ++log->completions;
  log->last = params->IoStatus.Status;
  log->irql = KeGetCurrentIrql();
  // The status handed to the routine and the one kept in the request must agree, whether the write
  // succeeded, timed out or was cancelled.
  EXPECT_EQ(WdfRequestGetStatus(request), params->IoStatus.Status);
}

class WdfTest : public UsbFixture {
 protected:
  // Only attaches the device. No configuration is selected yet, so a test that needs iface_ or
  // pipes_ calls SelectConfig itself.
  void SetUp() override {
    auto dev = std::make_unique<LoopDevice>();
    // The raw pointer is taken before the move because the fixture's device_ owns the object
    // afterwards. It stays valid until TearDown resets device_.
    loop_ = dev.get();
    Attach(std::move(dev));
  }
  LoopDevice* loop_ = nullptr;
};

TEST_F(WdfTest, DescriptorsAndSingleInterfaceSelection) {
  Passive([&] {
    USB_DEVICE_DESCRIPTOR d;
    WdfUsbTargetDeviceGetDeviceDescriptor(usb_, &d);
    EXPECT_EQ(d.idVendor, 0x1234);
    EXPECT_EQ(d.idProduct, 0x5678);

    USHORT size = 0;
    // A null buffer turns the call into a size query: the "too small" status is the expected
    // answer, and size then holds the length to allocate.
    ASSERT_EQ(WdfUsbTargetDeviceRetrieveConfigDescriptor(usb_, nullptr, &size), STATUS_BUFFER_TOO_SMALL);
    // 46 bytes: a configuration descriptor of 9, an interface descriptor of 9 and four endpoint
    // descriptors of 7 each.
    EXPECT_EQ(size, 9 + 9 + 4 * 7);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // Parented to the USB device, the memory is deleted along with it, so the test needs no delete
    // of its own.
    attributes.ParentObject = usb_;
    WDFMEMORY memory;
    PVOID buffer;
    ASSERT_EQ(WdfMemoryCreate(&attributes, NonPagedPool, kTagUsbi, size, &memory, &buffer), STATUS_SUCCESS);
    ASSERT_EQ(WdfUsbTargetDeviceRetrieveConfigDescriptor(usb_, buffer, &size), STATUS_SUCCESS);
    auto* config = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(buffer);
    EXPECT_EQ(config->bDescriptorType, USB_CONFIGURATION_DESCRIPTOR_TYPE);
    EXPECT_EQ(config->wTotalLength, size);
    EXPECT_EQ(WdfUsbTargetDeviceGetNumInterfaces(usb_), 0) << "no interface before a selection";
  });
  ASSERT_EQ(SelectConfig(), STATUS_SUCCESS);
  EXPECT_EQ(device_->configuration(), 1);
  ASSERT_EQ(pipes_.size(), 4u);
  Passive([&] {
    EXPECT_EQ(WdfUsbTargetDeviceGetNumInterfaces(usb_), 1);
    // Pipes come in the order of LoopDevice::Endpoints(). The other tests rely on it: pipes_[0] is
    // IN 0x81, pipes_[1] is OUT 0x01 and pipes_[3] is OUT 0x02.
    const UCHAR addresses[] = {0x81, 0x01, 0x82, 0x02};
    const WDF_USB_PIPE_TYPE types[] = {WdfUsbPipeTypeBulk, WdfUsbPipeTypeBulk, WdfUsbPipeTypeInterrupt,
                                       WdfUsbPipeTypeBulk};
    for (UCHAR i = 0; i < 4; ++i) {
      WDF_USB_PIPE_INFORMATION info;
      ASSERT_EQ(WdfUsbInterfaceGetConfiguredPipe(iface_, i, &info), pipes_[i]);
      EXPECT_EQ(info.EndpointAddress, addresses[i]) << "pipe " << int(i);
      EXPECT_EQ(info.PipeType, types[i]);
    }
    // Index 4 is one past the last pipe. The answer is null, not an error status, so callers have
    // to check the handle.
    EXPECT_EQ(WdfUsbInterfaceGetConfiguredPipe(iface_, 4, nullptr), nullptr);
  });
}

TEST_F(WdfTest, ConfigurationFaultsShowInTheSelection) {
  // One endpoint fewer than the model declares. The selection still succeeds, so its status alone
  // does not tell a driver that a pipe is missing.
  device_->endpoint_limit = 3;
  ASSERT_EQ(SelectConfig(), STATUS_SUCCESS);
  EXPECT_EQ(pipes_.size(), 3u);

  // With no interface the selection succeeds as well, but the interface handle is null.
  // SelectConfig checks for that and leaves pipes_ empty.
  device_->interfaces_override = 0;
  ASSERT_EQ(SelectConfig(), STATUS_SUCCESS);
  EXPECT_EQ(iface_, nullptr);
  Passive([&] {
    EXPECT_EQ(WdfUsbTargetDeviceGetNumInterfaces(usb_), 0);
    // Makes the first size query return success in place of STATUS_BUFFER_TOO_SMALL, until the
    // rule goes out of scope. A driver that accepts only "too small" has to cope with this answer.
    plat::faults::ScopedRule answer(plat::faults::Rule::NthHit("usb.config_size_query", 1));
    USHORT size = 0;
    EXPECT_EQ(WdfUsbTargetDeviceRetrieveConfigDescriptor(usb_, nullptr, &size), STATUS_SUCCESS);
    // interfaces_override is still 0, so just the 9-byte configuration descriptor remains of the
    // 46 bytes.
    EXPECT_EQ(size, 9) << "a configuration without interfaces";
  });
}

// What the reader callbacks saw. OnRead appends to reads and irqls together, so entry i of both
// belongs to the same transfer. The failure fields hold the latest failure, and restart is the
// answer OnReadersFailed will give.
struct ReadLog {
  std::vector<kvsim::usb::Bytes> reads;
  std::vector<KIRQL> irqls;
  int failures = 0;
  NTSTATUS failed_status = 0;
  USBD_STATUS failed_usbd = 0;
  BOOLEAN restart = TRUE;
};
// The readers-failed callback has no context parameter, so it finds its log here.
// ReaderTest::SetUp sets the pointer before a reader can start, and it is valid only as long as
// that test's fixture.
ReadLog* g_log = nullptr;

// Copies the data out, because the buffer belongs to the reader and must not be used after the
// return. Only the first count bytes are taken: a transfer may be shorter than the read length.
VOID OnRead(WDFUSBPIPE, WDFMEMORY buffer, SIZE_T count, WDFCONTEXT context) {
  auto* log = static_cast<ReadLog*>(context);
  auto* bytes = static_cast<UCHAR*>(WdfMemoryGetBuffer(buffer, nullptr));
  log->reads.emplace_back(bytes, bytes + count);
  log->irqls.push_back(KeGetCurrentIrql());
}

// The return value decides what follows: TRUE lets the framework reset the pipe and send the reads
// again, FALSE leaves the reader stopped until the target is stopped and started.
BOOLEAN OnReadersFailed(WDFUSBPIPE, NTSTATUS status, USBD_STATUS usbd) {
  ++g_log->failures;
  g_log->failed_status = status;
  g_log->failed_usbd = usbd;
  return g_log->restart;
}

// Adds a continuous reader on pipes_[0], bulk IN 0x81. The order is Configure, then Start, then
// Feed; after a Reload the new pipe has no reader, so Configure comes first again.
class ReaderTest : public WdfTest {
 protected:
  void SetUp() override {
    WdfTest::SetUp();
    ASSERT_EQ(SelectConfig(), STATUS_SUCCESS);
    g_log = &log_;
  }
  // Sets up the reader but sends nothing; the reads go out with Start. The tests' length of 4200
  // is 8 * 512 + 104, so it is accepted only once the packet size check is off. Passing false for
  // no_mps_check keeps the check on.
  NTSTATUS Configure(UCHAR reads, SIZE_T length, bool no_mps_check = true) {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    Passive([&] {
      if (no_mps_check) WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(pipes_[0]);
      WDF_USB_CONTINUOUS_READER_CONFIG config;
      WDF_USB_CONTINUOUS_READER_CONFIG_INIT(&config, OnRead, &log_, length);
      config.NumPendingReads = reads;
      config.EvtUsbTargetPipeReadersFailed = OnReadersFailed;
      status = WdfUsbTargetPipeConfigContinuousReader(pipes_[0], &config);
    });
    return status;
  }
  // A pipe with a continuous reader does not start by itself. This call sends all the configured
  // reads before it returns.
  NTSTATUS Start() {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    Passive([&] { status = WdfIoTargetStart(WdfUsbTargetPipeGetIoTarget(pipes_[0])); });
    return status;
  }
  // Unloads the driver, then loads it again: the miniport device, the USB device and its pipes. The
  // cancelled reads complete in between when `settle`.
  void Reload(bool settle = true) {
    // Used in both branches. With settle, the machine runs after the unload and the cancelled
    // reads complete. Without it, unload and load share one Passive body, so the new objects are
    // created while those reads are still out.
    auto unload = [] { WdfDriverMiniportUnload(WdfGetDriver()); };
    if (settle) {
      Passive(unload);
      machine_.Run();
    }
    Passive([&] {
      if (!settle) unload();
      WDF_DRIVER_CONFIG config;
      WDF_DRIVER_CONFIG_INIT(&config, nullptr);
      config.DriverInitFlags = WdfDriverInitNoDispatchOverride;
      ASSERT_EQ(WdfDriverCreate(nullptr, nullptr, WDF_NO_OBJECT_ATTRIBUTES, &config, &driver_), STATUS_SUCCESS);
      ASSERT_EQ(WdfDeviceMiniportCreate(WdfGetDriver(), WDF_NO_OBJECT_ATTRIBUTES, &fdo_, &pdo_, &pdo_, &wdf_device_),
                STATUS_SUCCESS);
      ASSERT_EQ(WdfUsbTargetDeviceCreate(wdf_device_, WDF_NO_OBJECT_ATTRIBUTES, &usb_), STATUS_SUCCESS);
    });
    // Replaces iface_ and pipes_, which still hold handles of the unloaded driver up to here. A
    // test that wants the old handles must copy them before calling Reload.
    ASSERT_EQ(SelectConfig(), STATUS_SUCCESS);
  }
  // Transfer i has 10 + i bytes, all of value i, so both length and content tell which one
  // arrived: Feed(3) sends 10, 11 and 12 bytes. The run afterwards delivers them.
  void Feed(int n) {
    for (int i = 0; i < n; ++i)
      device_->SendIn(0x81, kvsim::usb::Bytes(static_cast<std::size_t>(10 + i), static_cast<std::uint8_t>(i)));
    machine_.Run();
  }
  ReadLog log_;
};

TEST_F(ReaderTest, EightPendingReadsDeliverEveryTransferAtDispatch) {
  EXPECT_EQ(Configure(8, 4200, false), STATUS_INVALID_BUFFER_SIZE) << "4,200 is no multiple of 512";
  // The rejected attempt above left no reader behind, so the same pipe can be configured again
  // with the check off.
  ASSERT_EQ(Configure(8, 4200), STATUS_SUCCESS);
  machine_.Run();
  EXPECT_EQ(device_->PendingReads(0x81), 0u) << "nothing is read before the target starts";
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  EXPECT_EQ(device_->PendingReads(0x81), 8u);
  // Twenty transfers against eight reads: they can all arrive only if completed reads are sent
  // again.
  Feed(20);
  ASSERT_EQ(log_.reads.size(), 20u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(log_.reads[i], kvsim::usb::Bytes(static_cast<std::size_t>(10 + i), static_cast<std::uint8_t>(i)));
    EXPECT_EQ(log_.irqls[i], DISPATCH_LEVEL);
  }
  EXPECT_EQ(device_->PendingReads(0x81), 8u) << "every read is sent again";
  // A transfer longer than the read is an error of the device: the reader fails and restarts.
  device_->SendIn(0x81, kvsim::usb::Bytes(4201, 0xAA));
  // The transfer is one byte longer than the 4200-byte read. restart is TRUE by default, so all
  // eight reads are back after the failure.
  machine_.Run();
  EXPECT_EQ(log_.failures, 1);
  EXPECT_EQ(log_.failed_usbd, USBD_STATUS_BABBLE_DETECTED);
  EXPECT_EQ(device_->PendingReads(0x81), 8u);
}

TEST_F(ReaderTest, FailedReaderResetsThePipeAndRestartsOnTrue) {
  ASSERT_EQ(Configure(8, 4200), STATUS_SUCCESS);
  kvsim::usb::FaultRule stall;
  stall.kind = kvsim::usb::Fault::Stall;
  stall.endpoint = 0x81;
  // Added before Start so that one of the first reads meets the stall.
  device_->AddFault(stall);
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  machine_.Run();
  EXPECT_EQ(log_.failures, 1) << "one callback for the whole reader";
  EXPECT_EQ(log_.failed_status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(log_.failed_usbd, USBD_STATUS_STALL_PID);
  // The framework sent the CLEAR_FEATURE itself, once for the whole reader and not once per read.
  // Without it the endpoint would stay halted and the new reads would stall too.
  EXPECT_EQ(device_->stats().clear_halt, 1u);
  EXPECT_FALSE(device_->halted(0x81));
  EXPECT_EQ(device_->PendingReads(0x81), 8u);
  Feed(3);
  EXPECT_EQ(log_.reads.size(), 3u);
}

// A handle kept across an unload and the next load is named as deleted, in every build: the new
// generation's objects never take the addresses of the old one's.
TEST_F(ReaderTest, HandlesOfAnUnloadedDriverStayDeletedAfterTheNextLoad) {
  ASSERT_EQ(Configure(8, 4200), STATUS_SUCCESS);
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  // Copied because Reload overwrites pipes_ and usb_ with the new generation's handles.
  const std::vector<WDFUSBPIPE> old_pipes = pipes_;
  const WDFUSBDEVICE old_usb = usb_;
  Reload();
  ASSERT_EQ(pipes_.size(), old_pipes.size());
  for (WDFUSBPIPE pipe : old_pipes)
    for (WDFUSBPIPE now : pipes_) EXPECT_NE(pipe, now) << "a live pipe at an old pipe's address";

  // Record mode keeps findings for the test to inspect, since the uses of dead handles below are
  // deliberate. Clearing the list first makes the counts cover those uses alone.
  plat::verifier::ScopedMode record(plat::verifier::Mode::Record);
  plat::verifier::ClearFindings();
  Passive([&] {
    for (WDFUSBPIPE pipe : old_pipes) EXPECT_EQ(WdfUsbTargetPipeGetIoTarget(pipe), nullptr);
    EXPECT_EQ(WdfUsbTargetDeviceGetNumInterfaces(old_usb), 0);
  });
  std::size_t deleted = 0;
  for (const auto& f : plat::verifier::Findings()) deleted += f.rule == "WDF_OBJECT_DELETED";
  // One finding for each of the four old pipes plus one for the old USB device, five in all. The
  // next check shows that no other rule fired.
  EXPECT_EQ(deleted, old_pipes.size() + 1);
  EXPECT_EQ(plat::verifier::Findings().size(), deleted);
  plat::verifier::ClearFindings();
}

// Loads and unloads without end hold no growing memory: the oldest shells go once there are many,
// but not while a transfer can still complete into one.
TEST_F(ReaderTest, ShellsAreBoundedAndOutliveTransfersIntoThem) {
  // A placeholder that lets the first pass run; the real count is set there, once a full set of
  // objects is alive to be counted.
  std::size_t loads = 1;
  for (std::size_t i = 0; i < loads; ++i) {
    ASSERT_EQ(Configure(8, 4200), STATUS_SUCCESS);
    // Enough loads to pass the bound for certain. Were the bound 1000 and a load 30 objects, this
    // gives 33 + 2 = 35 loads and 1050 shells. The 2 makes up for the rounding down and adds at
    // least one load beyond it.
    if (i == 0) loads = (plat::usb::kShellsKept + plat::usb::kShellsSlack) / plat::usb::LiveObjects() + 2;
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    Reload();
    ASSERT_LE(plat::usb::RetainedShells(), plat::usb::kShellsKept + plat::usb::kShellsSlack) << "load " << i;
  }
  // Trimming must not go too far either: the newest kShellsKept shells stay, so recently deleted
  // handles can still be recognised.
  EXPECT_GE(plat::usb::RetainedShells(), plat::usb::kShellsKept);

  ASSERT_EQ(Configure(8, 4200), STATUS_SUCCESS);
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  Reload(false);  // the eight reads were cancelled but have not completed yet
  EXPECT_GT(plat::usb::RetainedShells(), plat::usb::kShellsKept) << "shells went while reads could complete into them";
  // The cancelled reads complete here, so nothing holds the old shells any longer and the next
  // Reload can trim down to exactly kShellsKept.
  machine_.Run();
  Reload();
  EXPECT_EQ(plat::usb::RetainedShells(), plat::usb::kShellsKept);
}

TEST_F(ReaderTest, FailedReaderStaysStoppedOnFalseUntilRestarted) {
  // Has to be set before the failure, because OnReadersFailed returns it to the framework.
  log_.restart = FALSE;
  ASSERT_EQ(Configure(2, 512), STATUS_SUCCESS);
  kvsim::usb::FaultRule error;
  error.kind = kvsim::usb::Fault::Error;
  error.endpoint = 0x81;
  device_->AddFault(error);
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  machine_.Run();
  EXPECT_EQ(log_.failures, 1);
  EXPECT_EQ(log_.failed_usbd, USBD_STATUS_DEV_NOT_RESPONDING);
  // Two reads were configured and one hit the fault; the other was taken back as well.
  EXPECT_EQ(device_->PendingReads(0x81), 0u);
  Passive([&] {
    WDFIOTARGET target = WdfUsbTargetPipeGetIoTarget(pipes_[0]);
    // The failure stopped the reader but not the target, so the target is stopped first; the start
    // then sends both reads again.
    WdfIoTargetStop(target, WdfIoTargetCancelSentIo);
    EXPECT_EQ(WdfIoTargetStart(target), STATUS_SUCCESS);
  });
  EXPECT_EQ(device_->PendingReads(0x81), 2u);
}

TEST_F(ReaderTest, StopWithCancelReturnsAfterEveryCallback) {
  ASSERT_EQ(Configure(8, 4200), STATUS_SUCCESS);
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  kvsim::usb::FaultRule never;
  never.kind = kvsim::usb::Fault::Timeout;
  never.endpoint = 0x01;
  // The write to 0x01 is never answered, so only the cancelling stop can complete it.
  device_->AddFault(never);
  WriteLog wlog;
  Passive([&] {
    WDFREQUEST request;
    WDFMEMORY memory;
    PVOID buffer;
    ASSERT_EQ(WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, nullptr, &request), STATUS_SUCCESS);
    ASSERT_EQ(WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPool, kTagUtxp, 64, &memory, &buffer), STATUS_SUCCESS);
    ASSERT_EQ(WdfUsbTargetPipeFormatRequestForWrite(pipes_[1], request, memory, nullptr), STATUS_SUCCESS);
    WdfRequestSetCompletionRoutine(request, OnWriteDone, &wlog);
    WDFIOTARGET out = WdfUsbTargetPipeGetIoTarget(pipes_[1]);
    ASSERT_TRUE(WdfRequestSend(request, out, WDF_NO_SEND_OPTIONS));

    // The reader's target and the write's target are stopped separately: a stop covers only the
    // I/O sent to its own pipe.
    WdfIoTargetStop(WdfUsbTargetPipeGetIoTarget(pipes_[0]), WdfIoTargetCancelSentIo);
    EXPECT_EQ(device_->PendingReads(0x81), 0u) << "reads are back before the stop returns";
    WdfIoTargetStop(out, WdfIoTargetCancelSentIo);
    EXPECT_EQ(wlog.completions, 1) << "the write's completion ran before the stop returned";
    EXPECT_EQ(wlog.last, STATUS_CANCELLED);
    EXPECT_EQ(wlog.irql, DISPATCH_LEVEL);
    // A stopped target refuses requests.
    WDF_REQUEST_REUSE_PARAMS reuse;
    // A completed request must be reused before it is formatted again. This way the refusal below
    // comes from the stopped target and not from the request's state.
    WDF_REQUEST_REUSE_PARAMS_INIT(&reuse, WDF_REQUEST_REUSE_NO_FLAGS, STATUS_SUCCESS);
    ASSERT_EQ(WdfRequestReuse(request, &reuse), STATUS_SUCCESS);
    ASSERT_EQ(WdfUsbTargetPipeFormatRequestForWrite(pipes_[1], request, memory, nullptr), STATUS_SUCCESS);
    // A FALSE return means the request was not sent and no completion will follow; the reason has
    // to be read from the request.
    EXPECT_FALSE(WdfRequestSend(request, out, WDF_NO_SEND_OPTIONS));
    EXPECT_EQ(WdfRequestGetStatus(request), STATUS_INVALID_DEVICE_STATE);
  });
  EXPECT_TRUE(log_.reads.empty()) << "cancelled reads call no completion";
}

// The restart's CLEAR_FEATURE is never answered: a stop with cancel ends it too and returns.
TEST_F(ReaderTest, StopWithCancelEndsARestartWhoseResetIsNeverAnswered) {
  ASSERT_EQ(Configure(2, 512), STATUS_SUCCESS);
  kvsim::usb::FaultRule stall;
  stall.kind = kvsim::usb::Fault::Stall;
  stall.endpoint = 0x81;
  device_->AddFault(stall);
  // The stall makes the reader fail, and its restart sends CLEAR_FEATURE on endpoint 0. This
  // second rule matches only that request, so the restart hangs halfway.
  kvsim::usb::FaultRule unanswered;
  unanswered.kind = kvsim::usb::Fault::Timeout;
  unanswered.endpoint = 0;
  unanswered.request = USB_REQUEST_CLEAR_FEATURE;
  device_->AddFault(unanswered);
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  machine_.RunFor(10 * plat::kMs);
  ASSERT_EQ(log_.failures, 1);
  EXPECT_EQ(device_->stats().clear_halt, 0u) << "the reset is still out";
  bool stopped = false;
  // The stop is spawned, not run through Passive, so that RunUntil can give up after 10 s of
  // virtual time if the stop never returns.
  machine_.Spawn("stop", [&] {
    WdfIoTargetStop(WdfUsbTargetPipeGetIoTarget(pipes_[0]), WdfIoTargetCancelSentIo);
    stopped = true;
  });
  ASSERT_TRUE(machine_.RunUntil([&] { return stopped; }, 10 * plat::kSec)) << "the stop waits for the reset for ever";
  EXPECT_EQ(device_->PendingReads(0x81), 0u);
  // A later start reads again (the endpoint stays halted; the driver resets it itself).
  Passive([&] {
    WDFIOTARGET target = WdfUsbTargetPipeGetIoTarget(pipes_[0]);
    // Must come before the start: reads sent to an endpoint that is still halted would stall
    // again. The unanswered-reset rule has already fired, so this reset gets its answer.
    EXPECT_EQ(WdfUsbTargetPipeResetSynchronously(pipes_[0], WDF_NO_HANDLE, WDF_NO_SEND_OPTIONS), STATUS_SUCCESS);
    EXPECT_EQ(WdfIoTargetStart(target), STATUS_SUCCESS);
  });
  EXPECT_EQ(device_->PendingReads(0x81), 2u);
  Feed(2);
  EXPECT_EQ(log_.reads.size(), 2u);
}

// Synchronous transfers on a stopped target fail, unless sent with IGNORE_TARGET_STATE.
TEST_F(WdfTest, SynchronousTransfersOnAStoppedTargetNeedIgnoreTargetState) {
  ASSERT_EQ(SelectConfig(), STATUS_SUCCESS);
  Passive([&] {
    WdfIoTargetStop(WdfUsbTargetPipeGetIoTarget(pipes_[1]), WdfIoTargetCancelSentIo);
    EXPECT_EQ(Write(pipes_[1], {1, 2}), STATUS_INVALID_DEVICE_STATE);
    // Built by hand because the fixture's Write sets a time-out but no flags, and the flag is the
    // point here.
    std::vector<UCHAR> bytes = {3, 4};
    WDF_MEMORY_DESCRIPTOR memory;
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&memory, bytes.data(), static_cast<ULONG>(bytes.size()));
    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_IGNORE_TARGET_STATE);
    ULONG written = 0;
    EXPECT_EQ(WdfUsbTargetPipeWriteSynchronously(pipes_[1], WDF_NO_HANDLE, &options, &memory, &written),
              STATUS_SUCCESS);
    EXPECT_EQ(written, 2u);
  });
  // Only {3, 4} arrived: the refused write of {1, 2} never reached the device.
  ASSERT_EQ(loop_->outs.size(), 1u);
  EXPECT_EQ(loop_->outs[0].second, (kvsim::usb::Bytes{3, 4}));
}

TEST_F(WdfTest, SynchronousWriteTimesOutInVirtualTime) {
  ASSERT_EQ(SelectConfig(), STATUS_SUCCESS);
  Passive([&] {
    plat::VTime start = machine_.Now();
    ULONG written = 0;
    // 2048 bytes at 40 MB/s take 51.2 us, which is 512 units of virtual time at 100 ns each. The
    // 20 us overhead adds 200, so the clock moves by exactly 712.
    ASSERT_EQ(Write(pipes_[1], std::vector<UCHAR>(2048, 7), &written), STATUS_SUCCESS);
    EXPECT_EQ(written, 2048u);
    // 20 us overhead + 2,048 bytes at 40 MB/s.
    EXPECT_EQ(machine_.Now() - start, 20 * plat::kUs + 512);
    ASSERT_EQ(loop_->outs.size(), 1u);
    EXPECT_EQ(loop_->outs[0].first, 0x01);

    kvsim::usb::FaultRule never;
    never.kind = kvsim::usb::Fault::Timeout;
    never.endpoint = 0x01;
    device_->AddFault(never);
    start = machine_.Now();
    // The time-out set in the fixture's Write ends the transfer. written still holds 2048 from the
    // first write, so the zero below shows that a failed write sets it too.
    EXPECT_EQ(Write(pipes_[1], {1, 2, 3}, &written), STATUS_IO_TIMEOUT);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(machine_.Now() - start, 2 * plat::kSec);
    EXPECT_EQ(loop_->outs.size(), 1u) << "the timed-out write never reached the device";

    // The fault fired once: the pipe works again.
    EXPECT_EQ(Write(pipes_[1], {4}), STATUS_SUCCESS);
  });

  // An asynchronous request with a time-out option completes with STATUS_IO_TIMEOUT.
  kvsim::usb::FaultRule never;
  never.kind = kvsim::usb::Fault::Timeout;
  never.endpoint = 0x02;
  device_->AddFault(never);
  // Declared outside the Passive body because the completion arrives later, while the machine
  // runs.
  WriteLog wlog;
  plat::VTime sent_at = 0;
  Passive([&] {
    WDFREQUEST request;
    WDFMEMORY memory;
    ASSERT_EQ(WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, nullptr, &request), STATUS_SUCCESS);
    ASSERT_EQ(WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPool, kTagUtxp, 8, &memory, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(WdfUsbTargetPipeFormatRequestForWrite(pipes_[3], request, memory, nullptr), STATUS_SUCCESS);
    WdfRequestSetCompletionRoutine(request, OnWriteDone, &wlog);
    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, 0);
    WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, WDF_REL_TIMEOUT_IN_MS(100));
    sent_at = machine_.Now();
    ASSERT_TRUE(WdfRequestSend(request, WdfUsbTargetPipeGetIoTarget(pipes_[3]), &options));
  });
  // One millisecond short of the 100 ms time-out, so the request must still be pending.
  machine_.RunFor(99 * plat::kMs);
  EXPECT_EQ(wlog.completions, 0);
  machine_.Run();
  EXPECT_EQ(wlog.completions, 1);
  EXPECT_EQ(wlog.last, STATUS_IO_TIMEOUT);
  // Run goes on until the machine has nothing left to do, so the clock may stand past the
  // deadline; hence "at least".
  EXPECT_GE(machine_.Now() - sent_at, 100 * plat::kMs);
}

TEST_F(WdfTest, ControlTransferAnswersAndTimeOut) {
  Passive([&] {
    UCHAR in[16] = {};
    ULONG n = 0;
    // Works without a selected configuration, since control transfers use endpoint 0. The buffer
    // takes 16 bytes but the answer has 8: a short answer is a success, and n gives the real
    // length.
    ASSERT_EQ(Control(0xC0, 0x10, 0, 0, in, sizeof in, &n), STATUS_SUCCESS);
    EXPECT_EQ(n, 8u);
    EXPECT_EQ(in[7], 8);
    UCHAR out[3] = {9, 8, 7};
    ASSERT_EQ(Control(0x40, 0x11, 0, 0, out, 3), STATUS_SUCCESS);
    ASSERT_EQ(loop_->vendor_outs.size(), 1u);
    EXPECT_EQ(loop_->vendor_outs[0], (kvsim::usb::Bytes{9, 8, 7}));
    // LoopDevice::OnControl returns NotHandled for 0x55. With length 0 the fixture's Control
    // passes no memory descriptor at all.
    EXPECT_EQ(Control(0x40, 0x55, 0, 0, nullptr, 0), STATUS_UNSUCCESSFUL) << "unknown vendor request stalls";

    kvsim::usb::FaultRule never;
    never.kind = kvsim::usb::Fault::Timeout;
    never.endpoint = 0;
    // Limits the fault to vendor request 0x10, the one sent next; the 2 s time-out in Control then
    // ends it.
    never.request = 0x10;
    device_->AddFault(never);
    plat::VTime start = machine_.Now();
    EXPECT_EQ(Control(0xC0, 0x10, 0, 0, in, sizeof in, &n), STATUS_IO_TIMEOUT);
    EXPECT_EQ(machine_.Now() - start, 2 * plat::kSec);
  });
}

TEST_F(WdfTest, TransmitRequestsAreReusedThirtyTwoAtATime) {
  ASSERT_EQ(SelectConfig(), STATUS_SUCCESS);
  // One transmit slot: a request and its buffer, used again for each of its ten writes. sent
  // counts the writes so far and serves as the round number in the data.
  struct Slot {
    WDFREQUEST request;
    WDFMEMORY memory;
    PUCHAR buffer;
    int sent;
  };
  // Static because the member functions of the local struct Send cannot use the test's automatic
  // variables. Statics outlive the test, so the counters are zeroed here and sent in the loop
  // below, which keeps a repeated run correct.
  static Slot slots[32];
  static WDFUSBPIPE pipe;
  static int in_flight, peak, completed;
  pipe = pipes_[1];
  in_flight = peak = completed = 0;
  struct Send {
    // Stamps the buffer with slot and round, then sends its first 100 bytes out of 4200. The
    // request must be new or just reused. The completion routine is set on each send because a
    // reuse clears it.
    static void One(Slot* s) {
      s->buffer[0] = static_cast<UCHAR>(s - slots);
      s->buffer[1] = static_cast<UCHAR>(s->sent);
      WDFMEMORY_OFFSET offset{0, 100};
      ASSERT_EQ(WdfUsbTargetPipeFormatRequestForWrite(pipe, s->request, s->memory, &offset), STATUS_SUCCESS);
      WdfRequestSetCompletionRoutine(s->request, Done, s);
      ASSERT_TRUE(WdfRequestSend(s->request, WdfUsbTargetPipeGetIoTarget(pipe), WDF_NO_SEND_OPTIONS));
      ++s->sent;
      peak = std::max(peak, ++in_flight);
    }
    // Frees the request and sends the slot's next write from within the completion. in_flight
    // drops before One raises it again, so peak cannot go above the 32 slots.
    static VOID Done(WDFREQUEST request, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS params, WDFCONTEXT context) {
      auto* s = static_cast<Slot*>(context);
      --in_flight;
      ++completed;
      EXPECT_EQ(params->IoStatus.Status, STATUS_SUCCESS);
      EXPECT_EQ(params->IoStatus.Information, 100u);
      WDF_REQUEST_REUSE_PARAMS reuse;
      WDF_REQUEST_REUSE_PARAMS_INIT(&reuse, WDF_REQUEST_REUSE_NO_FLAGS, STATUS_SUCCESS);
      ASSERT_EQ(WdfRequestReuse(request, &reuse), STATUS_SUCCESS);
      // One has already raised sent, so each slot stops after rounds 0 to 9: 32 * 10 = 320 writes
      // in all.
      if (s->sent < 10) One(s);
    }
  };
  Passive([&] {
    for (Slot& s : slots) {
      s.sent = 0;
      ASSERT_EQ(WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, nullptr, &s.request), STATUS_SUCCESS);
      PVOID buffer;
      ASSERT_EQ(WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPool, kTagUtxp, 4200, &s.memory, &buffer), STATUS_SUCCESS);
      s.buffer = static_cast<PUCHAR>(buffer);
    }
    for (Slot& s : slots) Send::One(&s);
    // A range outside the buffer cannot be formatted.
    WDFREQUEST extra;
    ASSERT_EQ(WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, nullptr, &extra), STATUS_SUCCESS);
    // One byte more than the 4200-byte memory. The format call refuses it, so the request never
    // gets as far as a send.
    WDFMEMORY_OFFSET too_long{0, 4201};
    EXPECT_EQ(WdfUsbTargetPipeFormatRequestForWrite(pipe, extra, slots[0].memory, &too_long), STATUS_INVALID_BUFFER_SIZE);
  });
  machine_.Run();
  EXPECT_EQ(peak, 32);
  EXPECT_EQ(completed, 320);
  ASSERT_EQ(loop_->outs.size(), 320u);
  // One endpoint: the writes reach the device in the order they were sent.
  EXPECT_EQ(loop_->outs[0].second[0], 0);
  // The first 32 writes carry slots 0 to 31 in round 0. The next one is a resend, so its second
  // byte is 1.
  EXPECT_EQ(loop_->outs[31].second[0], 31);
  EXPECT_EQ(loop_->outs[32].second[1], 1);
}

TEST_F(WdfTest, VerifierCatchesRequestAndObjectMisuse) {
  ASSERT_EQ(SelectConfig(), STATUS_SUCCESS);
  plat::verifier::ScopedMode record(plat::verifier::Mode::Record);
  plat::verifier::ClearFindings();
  kvsim::usb::FaultRule never;
  never.kind = kvsim::usb::Fault::Timeout;
  never.endpoint = 0x01;
  // The unanswered write keeps the request pending, which the misuse below depends on.
  device_->AddFault(never);
  Passive([&] {
    WDFREQUEST request;
    WDFMEMORY memory;
    ASSERT_EQ(WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, nullptr, &request), STATUS_SUCCESS);
    ASSERT_EQ(WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPool, kTagUtxp, 64, &memory, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(WdfUsbTargetPipeFormatRequestForWrite(pipes_[1], request, memory, nullptr), STATUS_SUCCESS);
    WDFIOTARGET out = WdfUsbTargetPipeGetIoTarget(pipes_[1]);
    ASSERT_TRUE(WdfRequestSend(request, out, WDF_NO_SEND_OPTIONS));
    EXPECT_FALSE(WdfRequestSend(request, out, WDF_NO_SEND_OPTIONS));
    EXPECT_TRUE(plat::verifier::Recorded("WDF_REQUEST_SENT_TWICE"));
    WDF_REQUEST_REUSE_PARAMS reuse;
    WDF_REQUEST_REUSE_PARAMS_INIT(&reuse, WDF_REQUEST_REUSE_NO_FLAGS, STATUS_SUCCESS);
    EXPECT_EQ(WdfRequestReuse(request, &reuse), STATUS_INVALID_DEVICE_STATE);
    EXPECT_TRUE(plat::verifier::Recorded("WDF_REQUEST_REUSED_PENDING"));
    EXPECT_TRUE(WdfRequestCancelSentRequest(request));
    // Waits until the cancelled write has completed, so the request is no longer in flight when
    // the device is deleted.
    WdfIoTargetStop(out, WdfIoTargetCancelSentIo);

    // Children go with their parent; their handles are then dead.
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = usb_;
    WDFMEMORY child;
    ASSERT_EQ(WdfMemoryCreate(&attributes, NonPagedPool, kTagUsbi, 16, &child, nullptr), STATUS_SUCCESS);
    // The handle is kept so that it can be tried after the delete, which reaches the pipe through
    // the USB device under wdf_device_.
    WDFUSBPIPE in_pipe = pipes_[0];
    WdfObjectDelete(wdf_device_);
    EXPECT_EQ(WdfMemoryGetBuffer(child, nullptr), nullptr);
    EXPECT_EQ(WdfUsbTargetPipeGetIoTarget(in_pipe), nullptr);
    EXPECT_TRUE(plat::verifier::Recorded("WDF_OBJECT_DELETED"));
    // Created without a parent, so it belongs to the driver and goes only when TearDown unloads
    // that.
    EXPECT_NE(WdfMemoryGetBuffer(memory, nullptr), nullptr) << "the driver's own memory stays";
  });
}

TEST_F(WdfTest, ReaderOnAStartedTargetIsAVerifierFinding) {
  ASSERT_EQ(SelectConfig(), STATUS_SUCCESS);
  plat::verifier::ScopedMode record(plat::verifier::Mode::Record);
  plat::verifier::ClearFindings();
  ReadLog log;
  Passive([&] {
    WDFIOTARGET target = WdfUsbTargetPipeGetIoTarget(pipes_[0]);
    // Starting a pipe target without a reader is allowed; configuring a reader afterwards is the
    // mistake.
    ASSERT_EQ(WdfIoTargetStart(target), STATUS_SUCCESS);
    WDF_USB_CONTINUOUS_READER_CONFIG config;
    WDF_USB_CONTINUOUS_READER_CONFIG_INIT(&config, OnRead, &log, 512);
    EXPECT_EQ(WdfUsbTargetPipeConfigContinuousReader(pipes_[0], &config), STATUS_INVALID_DEVICE_STATE);
    EXPECT_TRUE(plat::verifier::Recorded("WDF_READER_ON_STARTED_TARGET"));
    WdfIoTargetStop(target, WdfIoTargetCancelSentIo);
    // The same configuration is accepted once the target is stopped. It is not started again, so
    // no read is sent and OnRead never touches the local log.
    EXPECT_EQ(WdfUsbTargetPipeConfigContinuousReader(pipes_[0], &config), STATUS_SUCCESS);
  });
}

TEST_F(WdfTest, MiniportDeviceNeedsABoundUsbDevice) {
  Passive([&] {
    // Never passed to plat::usb::Bind, so the framework finds no USB device behind it.
    DEVICE_OBJECT unbound{};
    WDFDEVICE device = nullptr;
    EXPECT_EQ(WdfDeviceMiniportCreate(WdfGetDriver(), WDF_NO_OBJECT_ATTRIBUTES, &unbound, &unbound, &unbound, &device),
              STATUS_NO_SUCH_DEVICE);
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, nullptr);
    WDFDRIVER second;
    // The fixture's driver is still loaded, and only one may exist at a time.
    EXPECT_EQ(WdfDriverCreate(nullptr, nullptr, WDF_NO_OBJECT_ATTRIBUTES, &config, &second), STATUS_INVALID_DEVICE_STATE);
    // After this WdfGetDriver returns null, which TearDown checks before unloading, so the driver
    // is not unloaded twice.
    WdfDriverMiniportUnload(WdfGetDriver());
    EXPECT_EQ(WdfGetDriver(), nullptr);
  });
}

}  // namespace
}  // namespace kvtest
