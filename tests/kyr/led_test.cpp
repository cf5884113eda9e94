// The LED block on the virtual clock over the LED-recording fake device: construction and blink
// tables, state changes, the scan state, traffic blinking, radio off and on, stop against a
// running callback, and two adapters with different settings.
#include <gtest/gtest.h>

#include <memory>

#include "core_fixture.h"
#include "fakes/fake_hal_wow.h"
#include "kyr/kyr_led.h"
#include "kyr_fixture.h"

namespace {

using kyrfake::LedLog;
using Strings = std::vector<std::string>;

// Drives the LED block on a fake device and compares the pin, mode and state writes that the
// device logs. A LedUnit holds one adapter's device, core record and log; the Led fixture prepares
// one unit and points at the LED block inside its core record. A test edits the configuration,
// calls Init to build the row table and blinkers, then kyr_led_start, and after that changes state
// or adds traffic. Wait moves the virtual clock so that timers fire, and Seen empties the log, so
// a check covers what happened since the previous one.
struct LedUnit {
  kyrfake::FakeHal hal;
  kyr_osdev osdev{};
  std::unique_ptr<kyr_softc> sc = std::make_unique<kyr_softc>();
  LedLog log;
  kyr_led* led() { return &sc->led; }
};

struct Led : KyrMachine {
  LedUnit u;
  kyr_config cfg = DefaultCoreConfig();
  // Members are initialised in declaration order, so u must stay above this line: led points into
  // the core record that u has just allocated.
  kyr_led* led = u.led();

  void SetUp() override {
    KyrMachine::SetUp();
    Prepare(u);
  }
  // The block is stopped while the machine still exists, so no armed timer outlives it. Only u is
  // covered; a test with a second unit has to stop that one itself.
  void TearDown() override {
    Passive([&] { kyr_led_stop(led); });
    KyrMachine::TearDown();
  }
  // The 8 given for capability 36 acts as the pin count: pin 7 is accepted and pin 8 is not. The
  // clock becomes a double before the division, which keeps the fractions of a millisecond needed
  // for the 0.01 ms tolerance on blink edges.
  void Prepare(LedUnit& x) {
    x.osdev.adapter = handle();
    x.hal.SetCap(36, HAL_OK, 8);
    kyrfake::UseLedLog(x.hal, x.log, [this] { return (double)machine->Now() / plat::kMs; });
  }
  void Init(LedUnit& x, const kyr_config& c) {
    Passive([&] { kyr_led_init(x.sc.get(), &x.osdev, x.hal.ah(), x.led(), &c); });
  }
  void Init() { Init(u, cfg); }
  void Do(const std::function<void()>& f) { Passive(f); }
  void Wait(int ms) { machine->RunFor(ms * plat::kMs); }
  // The log entries since the last look (whats only).
  Strings Seen(LedUnit& x) {
    Strings s;
    for (const auto& e : x.log) s.push_back(e.what);
    x.log.clear();
    return s;
  }
  Strings Seen() { return Seen(u); }
  // Times (ms) of the log entries with this text.
  std::vector<double> TimesOf(const std::string& what) {
    // Looks at u only and leaves the log in place, so it has to be called before Seen empties it.
    std::vector<double> t;
    for (const auto& e : u.log)
      if (e.what == what) t.push_back(e.ms);
    return t;
  }
  // The first two of the five values are the levels of LED 0 and LED 1; the last two are blink
  // times in milliseconds, both 0 for a row that does not blink.
  static std::vector<LONG> Row(const kyr_led* l, int s) { return std::vector<LONG>(l->table[s], l->table[s] + 5); }
};

// Thresholds fall from 108 to 0, so the last row catches whatever no earlier row took. Tables 1
// and 2 differ in that last row only: 500/130 ms against 400/100 ms.
TEST(LedTables, BlinkTablesAsPublished) {
  const ULONG thresholds[17] = {108, 96, 72, 54, 48, 36, 24, 18, 12, 11, 9, 6, 5, 3, 2, 1, 0};
  const ULONG on_off[4][17][2] = {
      {{40, 10}, {40, 10}, {40, 10}, {40, 10}, {44, 11}, {50, 13}, {57, 14}, {67, 16}, {80, 20},
       {100, 25}, {133, 34}, {160, 40}, {200, 50}, {240, 58}, {267, 66}, {400, 100}, {500, 130}},
      {{40, 10}, {40, 10}, {40, 10}, {40, 10}, {44, 11}, {50, 13}, {57, 14}, {67, 16}, {80, 20},
       {100, 25}, {133, 34}, {160, 40}, {200, 50}, {240, 58}, {267, 66}, {400, 100}, {400, 100}},
      {{25, 25}, {30, 30}, {30, 30}, {30, 30}, {30, 30}, {30, 30}, {35, 35}, {40, 40}, {45, 45},
       {50, 50}, {60, 60}, {70, 70}, {80, 80}, {90, 90}, {100, 100}, {130, 130}, {150, 150}},
      {{25, 25}, {30, 30}, {30, 30}, {30, 30}, {30, 30}, {30, 30}, {40, 40}, {45, 45}, {50, 50},
       {62, 62}, {83, 83}, {100, 100}, {125, 125}, {150, 150}, {163, 163}, {250, 250}, {350, 300}},
  };
  for (ULONG t = 0; t < 4; t++) {
    const kyr_blink_row* rows = kyr_led_blink_table(t + 1);
    ASSERT_NE(rows, nullptr);
    for (ULONG i = 0; i < 17; i++) {
      EXPECT_EQ(rows[i].threshold, thresholds[i]) << t + 1 << "/" << i;
      EXPECT_EQ(rows[i].on_ms, on_off[t][i][0]) << t + 1 << "/" << i;
      EXPECT_EQ(rows[i].off_ms, on_off[t][i][1]) << t + 1 << "/" << i;
    }
  }
  EXPECT_EQ(kyr_led_blink_table(0), nullptr);
  EXPECT_EQ(kyr_led_blink_table(5), nullptr);
}

// Checks which key wins when several are set. A function word beats WiFiLEDEnable, so that case
// expects {1, 0, 0, 0, 0} and not the WiFi row {1, 1, 0, 0, 0}; the WiFi key in turn beats a pin
// key.
TEST_F(Led, ConstructionFollowsTheFirstMatchingLine) {
  using R = std::vector<LONG>;
  struct Case {
    const char* name;
    std::function<void(kyr_config&)> set;
    // Expected rows: a is for states 1, 2, 4 and 5, b for the scan state 3, c for the run state 6.
    // State 0 is all zeros whatever the configuration.
    R a, b, c;
    ULONG table;
    bool chip_driven, timers;
  };
  const Case cases[] = {
      {"defaults: chip-driven", [](kyr_config&) {}, {1, 1, 0, 0, 0}, {1, 1, 0, 0, 0}, {1, 0, 1, 130, 500}, 1, true,
       false},
      {"link function word", [](kyr_config& c) { c.LinkLEDFunc = 0x13; }, {1, 0, 0, 3000, 500}, {1, 0, 0, 3000, 500},
       {1, 0, 1, 130, 500}, 1, false, true},
      {"function word with WiFi LED", [](kyr_config& c) { c.ActivityLEDFunc = 1; c.WiFiLEDEnable = 1; },
       {1, 0, 0, 0, 0}, {1, 0, 0, 0, 0}, {1, 0, 1, 130, 500}, 1, false, true},
      {"soft LED, default on, swapped", [](kyr_config& c) { c.softLEDEnable = 1; c.LinkLEDDefaultOn = 1; c.swapDefaultLED = 1; },
       {0, 1, 0, 0, 0}, {0, 1, 0, 0, 0}, {0, 1, 1, 130, 500}, 1, false, true},
      {"WiFi LED", [](kyr_config& c) { c.WiFiLEDEnable = 1; c.gpioPinFunc1 = 3; }, {1, 1, 0, 0, 0}, {1, 1, 0, 0, 0},
       {1, 1, 1, 130, 500}, 1, false, true},
      {"custom 0 with pins", [](kyr_config& c) { c.gpioPinFunc0 = 1; }, {1, 1, 0, 200, 5000}, {1, 1, 0, 200, 5000},
       {1, 1, 1, 0, 0}, 2, false, false},
      {"custom 1", [](kyr_config& c) { c.gpioPinFunc1 = 2; c.gpioLedCustom = 1; }, {0, 1, 0, 100, 1000},
       {0, 1, 0, 100, 300}, {1, 0, 1, 130, 500}, 1, false, true},
      {"custom 2", [](kyr_config& c) { c.gpioPinFunc0 = 1; c.gpioLedCustom = 2; }, {1, 0, 0, 0, 0}, {1, 0, 0, 0, 0},
       {1, 0, 1, 130, 500}, 1, false, false},
      {"custom 4", [](kyr_config& c) { c.gpioPinFunc0 = 1; c.gpioLedCustom = 4; }, {1, 1, 0, 4800, 200},
       {1, 1, 0, 4800, 200}, {1, 1, 1, 0, 0}, 3, false, false},
      {"custom 128", [](kyr_config& c) { c.gpioPinFunc0 = 1; c.gpioLedCustom = 128; }, {1, 1, 0, 4800, 200},
       {1, 1, 0, 4800, 200}, {1, 0, 1, 0, 0}, 4, false, false},
      {"other custom", [](kyr_config& c) { c.gpioPinFunc0 = 1; c.gpioLedCustom = 7; }, {1, 1, 0, 200, 5000},
       {1, 1, 0, 200, 5000}, {1, 0, 1, 130, 500}, 1, false, false},
      {"custom without pins", [](kyr_config& c) { c.gpioLedCustom = 4; }, {1, 1, 0, 0, 0}, {1, 1, 0, 0, 0},
       {1, 0, 1, 130, 500}, 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cfg = DefaultCoreConfig();
    c.set(cfg);
    // A case can expect no timer right after one that had it, as custom 0 does after the WiFi
    // case, so the old block is stopped first. On the first pass this runs on a block that was
    // never initialised.
    Passive([&] { kyr_led_stop(led); });
    Init();
    EXPECT_EQ(Row(led, 0), R(5, 0));
    for (int s : {1, 2, 4, 5}) EXPECT_EQ(Row(led, s), c.a) << s;
    EXPECT_EQ(Row(led, 3), c.b);
    EXPECT_EQ(Row(led, 6), c.c);
    EXPECT_EQ(led->blink, kyr_led_blink_table(c.table));
    EXPECT_EQ(led->blink_rows, 17u);
    EXPECT_EQ(led->chip_driven, c.chip_driven ? 1 : 0);
    EXPECT_EQ(OS_TIMER_IS_INIT(&led->state_timer) != 0, c.timers);
    EXPECT_EQ(led->stopped, 1);
    EXPECT_EQ(led->state, KYR_LED_OFF);
  }
}

// Checks pins, polarity and which LED each blinker drives. For example, 0x13 in LinkLEDFunc yields
// pin 1, dark 0, lit 1; 0xFFE5 in ConnectionLEDFunc yields pin 2, dark 1, lit 0, replacing the pin
// 4 that gpioPinFunc2 asked for.
TEST_F(Led, EntriesAndBlinkersFromTheKeys) {
  struct Case {
    const char* name;
    std::function<void(kyr_config&)> set;
    std::vector<std::vector<int>> entries;  // {enabled, pin, dark, lit}
    bool state_led0, activity_led0;
  };
  const Case cases[] = {
      {"pin at the pin count", [](kyr_config& c) { c.gpioPinFunc0 = 8; c.gpioPinFunc1 = 7; c.gpioFunc1ActHi = 1; },
       {{0, 0, 0, 0}, {1, 7, 0, 1}, {0, 0, 0, 0}}, false, false},
      {"soft LED ignores the pin keys", [](kyr_config& c) { c.softLEDEnable = 1; c.gpioPinFunc0 = 1; },
       {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}, false, false},
      {"LinkLEDFunc 0x13: LED 0 on pin 1, lit high", [](kyr_config& c) { c.LinkLEDFunc = 0x13; },
       {{1, 1, 0, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}}, true, false},
      {"function word overrides a pin key, also with soft LED",
       [](kyr_config& c) { c.gpioPinFunc2 = 4; c.ConnectionLEDFunc = 0xFFE5; c.softLEDEnable = 1; },
       {{0, 0, 0, 0}, {0, 0, 0, 0}, {1, 2, 1, 0}}, true, false},
      {"function word with a pin beyond the count", [](kyr_config& c) { c.LinkLEDFunc = 0x0F; c.swapDefaultLED = 1; },
       {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}, false, true},
      {"swapped without function words", [](kyr_config& c) { c.swapDefaultLED = 1; },
       {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cfg = DefaultCoreConfig();
    c.set(cfg);
    // The case is picked by the word "beyond" in its name, so renaming it changes what it tests.
    // It alone runs with a pin count of 7; the end of the loop puts 8 back.
    if (std::string(c.name).find("beyond") != std::string::npos) u.hal.SetCap(36, HAL_OK, 7);
    Init();
    for (int i = 0; i < 3; i++) {
      const kyr_led_entry& e = led->entries[i];
      EXPECT_EQ((std::vector<int>{e.enabled, e.pin, e.dark, e.lit}), c.entries[i]) << "LED " << i;
    }
    // Drive each blinker once: the LED it drives shows in the log (soft-LED calls or pins).
    u.log.clear();
    // With soft_led forced on, a drive shows in the log even when the LED has no enabled pin:
    // softA is LED 0, softB is LED 1.
    led->soft_led = 1;
    led->state_blinker.drive(led, 1);
    led->activity_blinker.drive(led, 1);
    Strings s = Seen();
    ASSERT_GE(s.size(), 2u);
    EXPECT_EQ(s[0], c.state_led0 ? "softA 1" : "softB 1");
    // A drive logs the soft-LED call and then, for an enabled entry, the pin write. In the first
    // case both blinkers drive LED 1 on pin 7, which gives four entries, and index 4 - 1 - 1 = 2
    // is the activity blinker's softB.
    EXPECT_EQ(s[s.size() - 1 - (led->entries[c.activity_led0 ? 0 : 1].enabled ? 1 : 0)],
              c.activity_led0 ? "softA 1" : "softB 1");
    u.hal.SetCap(36, HAL_OK, 8);
  }
}

// In this mode a repeated state is sent to the chip again, and a state of -1 goes through as well,
// logged as unsigned: 2^32 - 1 = 4294967295.
TEST_F(Led, ChipDrivenStatesGoToTheChipEveryTime) {
  Init();
  ASSERT_EQ(led->chip_driven, 1);
  Do([&] { kyr_led_start(led, 1); });
  EXPECT_EQ(Seen(), (Strings{"output 1", "output 2", "mode 1=3", "mode 2=4", "state 1"}));
  Do([&] {
    kyr_led_set_state(led, KYR_LED_SEARCH);
    kyr_led_set_state(led, KYR_LED_SEARCH);
    kyr_led_set_state(led, KYR_LED_RUN);
    kyr_led_set_state(led, -1);
  });
  EXPECT_EQ(Seen(), (Strings{"state 2", "state 2", "state 6", "state 4294967295"})) << "negative states too";
  Wait(2000);
  EXPECT_EQ(Seen(), Strings{}) << "no timer exists";
}

// Pin 1 is lit low and pin 2 lit high, so dark is 1 on the first and 0 on the second. Row A then
// writes 0 to both pins, with opposite meanings.
TEST_F(Led, StateChangesDriveTheRowOnce) {
  cfg.gpioPinFunc0 = 1;
  cfg.gpioPinFunc1 = 2;
  cfg.gpioFunc1ActHi = 1;
  cfg.gpioLedCustom = 2;  // A = {1, 0, 0, no blink}
  Init();
  Do([&] { kyr_led_start(led, 0); });
  EXPECT_EQ(Seen(), (Strings{"gpio 1=1", "gpio 2=0", "mode 1=0", "mode 2=0"})) << "pins in use keep their mode";
  EXPECT_EQ(led->stopped, 1) << "not activated";
  Do([&] { kyr_led_set_state(led, KYR_LED_AUTH); });
  EXPECT_EQ(Seen(), Strings{}) << "a stopped block ignores state changes";
  // Starting with 0 left the block stopped; enabling the radio activates it. The entries this
  // makes are thrown away by the next line.
  Do([&] { kyr_led_radio_enable(led); });
  Seen();
  Do([&] { kyr_led_set_state(led, KYR_LED_AUTH); });
  EXPECT_EQ(Seen(), (Strings{"gpio 1=0", "gpio 2=0"})) << "LED 0 lit (low), LED 1 dark (low)";
  Do([&] { kyr_led_set_state(led, KYR_LED_AUTH); });
  EXPECT_EQ(Seen(), Strings{}) << "the same state again changes nothing";
  // ASSOC has the same row as AUTH, yet the pins are written again: a repeat is recognised by the
  // state, not by the levels.
  Do([&] { kyr_led_set_state(led, KYR_LED_ASSOC); });
  EXPECT_EQ(Seen(), (Strings{"gpio 1=0", "gpio 2=0"}));
}

// Entering the scan state keeps the old one in saved_state. With a blinking row the block returns
// by itself between 5.5 and 5.7 seconds after the push; with a steady row it stays until the pop.
TEST_F(Led, ScanStateFallsBackOnlyWhenItsRowBlinks) {
  cfg.gpioPinFunc1 = 2;
  cfg.gpioFunc1ActHi = 1;
  cfg.gpioLedCustom = 1;  // scan state allowed, B = {0, 1, 0, 100, 300}
  for (bool blinks : {true, false}) {
    SCOPED_TRACE(blinks ? "blinking scan row" : "steady scan row");
    Passive([&] { kyr_led_stop(led); });
    Init();
    // Zero times make the scan row steady. This has to follow Init, which fills the table.
    if (!blinks) led->table[3][3] = led->table[3][4] = 0;
    Do([&] {
      kyr_led_start(led, 1);
      kyr_led_set_state(led, KYR_LED_ASSOC);
      kyr_led_push_scan_state(led);
    });
    EXPECT_EQ(led->state, KYR_LED_SCAN);
    EXPECT_EQ(led->saved_state, KYR_LED_ASSOC);
    u.log.clear();
    Wait(5500);
    EXPECT_EQ(led->state, KYR_LED_SCAN);
    if (blinks) {
      // The state blinker (LED 1, pin 2) flips when the time of its level has passed.
      const auto flips = TimesOf("gpio 2=1");
      ASSERT_GE(flips.size(), 2u);
    } else {
      EXPECT_EQ(Seen(), Strings{}) << "nothing blinks";
    }
    Wait(200);
    EXPECT_EQ(led->state, blinks ? KYR_LED_ASSOC : KYR_LED_SCAN);
    Do([&] { kyr_led_pop_scan_state(led); });
    EXPECT_EQ(led->state, KYR_LED_ASSOC);
  }
  // Leaving the scan state when it was entered from INIT shows SEARCH.
  Do([&] {
    kyr_led_set_state(led, KYR_LED_INIT);
    kyr_led_push_scan_state(led);
    kyr_led_pop_scan_state(led);
  });
  EXPECT_EQ(led->state, KYR_LED_SEARCH);
}

// The rate follows the byte count divided by 16384, matched against the thresholds from the top.
// 16384 * 50 misses 54 and meets 48, hence 44/11 ms; 21 bytes give 0 and fall to the last row,
// 500/130 ms.
TEST_F(Led, TrafficSetsTheActivityBlinkRate) {
  cfg.ActivityLEDFunc = 0x13;  // LED 1 on pin 1, lit high; table 1
  Init();
  Do([&] {
    kyr_led_start(led, 1);
    kyr_led_set_state(led, KYR_LED_RUN);
  });
  struct Case {
    LONG bytes;
    ULONG lit, dark;
  } const cases[] = {{16384 * 108, 40, 10}, {16384 * 50, 44, 11}, {16384 * 11, 100, 25},
                     {16384 * 2 + 5, 267, 66}, {16384, 400, 100}, {21, 500, 130}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    // Without the cancel and the cleared count, the previous case would still be blinking at its
    // own rate and its bytes would add to the new ones.
    Passive([&] { OS_CANCEL_TIMER(&led->activity_timer, 0); });
    InterlockedExchange(&led->traffic, 0);
    u.log.clear();
    Do([&] { kyr_led_add_traffic(led, (ULONG)c.bytes); });
    EXPECT_EQ(led->durations[1], c.lit);
    EXPECT_EQ(led->durations[0], c.dark);
    // The activity LED (pin 1) alternates: each level lasts its own time.
    Wait((int)(2 * (c.lit + c.dark)) + 1);
    std::vector<std::pair<double, bool>> edges;
    for (const auto& e : u.log)
      if (e.what == "gpio 1=1" || e.what == "gpio 1=0") edges.push_back({e.ms, e.what == "gpio 1=1"});
    ASSERT_GE(edges.size(), 3u);
    for (size_t i = 0; i + 1 < edges.size(); i++) {
      EXPECT_NE(edges[i].second, edges[i + 1].second);
      EXPECT_NEAR(edges[i + 1].first - edges[i].first, edges[i].second ? c.lit : c.dark, 0.01) << i;
    }
  }
}

// Covers the moment when traffic dies down. Custom 0 has 0 for both times in row 6, so the
// periodic check stops the timer with the LED lit instead of blinking slowly.
TEST_F(Led, LowTrafficUsesRowSixTimesAndScanningTrafficIsNotCounted) {
  cfg.gpioPinFunc0 = 1;
  cfg.gpioPinFunc1 = 2;
  cfg.gpioFunc1ActHi = 1;  // custom 0: row 6 {1, 1, 1, 0, 0}
  Init();
  ASSERT_TRUE(OS_TIMER_IS_INIT(&led->activity_timer)) << "LED entry 1 enabled";
  Do([&] {
    kyr_led_start(led, 1);
    kyr_led_set_state(led, KYR_LED_RUN);
  });
  Do([&] { kyr_led_add_traffic(led, 16384 * 60); });
  EXPECT_TRUE(OS_TIMER_IS_ARMED(&led->activity_timer)) << "high traffic blinks";
  // Nothing more for a while: the 400 ms check chooses row 6's own times (0), the LED stops lit.
  Wait(1000);
  EXPECT_FALSE(OS_TIMER_IS_ARMED(&led->activity_timer));
  EXPECT_EQ(led->durations[0], 0u);
  EXPECT_EQ(led->activity_blinker.level, 1u);
  EXPECT_EQ(u.log.back().what, "gpio 2=1");
  // 20 bytes start the slowest blink at once; the next check finds the window quiet again.
  Do([&] { kyr_led_add_traffic(led, 20); });
  EXPECT_TRUE(OS_TIMER_IS_ARMED(&led->activity_timer));
  EXPECT_EQ(led->durations[1], 400u);
  Wait(1000);
  EXPECT_FALSE(OS_TIMER_IS_ARMED(&led->activity_timer));
  EXPECT_EQ(led->activity_blinker.level, 1u) << "stays lit";
  InterlockedExchange(&led->traffic, 0);
  u.sc->state |= KYR_ST_SCANNING;
  Do([&] { kyr_led_add_traffic(led, 1000000); });
  EXPECT_EQ(led->traffic, 0) << "not counted while scanning";
  EXPECT_FALSE(OS_TIMER_IS_ARMED(&led->activity_timer));
}

// saved_state serves the radio switch as well as the scan state: switching off stores ASSOC there
// and switching on restores it. The RUN requested in between is dropped, not remembered.
TEST_F(Led, RadioOffAndOn) {
  cfg.LinkLEDFunc = 0x13;
  Init();
  Do([&] {
    kyr_led_start(led, 1);
    kyr_led_set_state(led, KYR_LED_ASSOC);
  });
  u.log.clear();
  Do([&] { kyr_led_radio_disable(led); });
  EXPECT_EQ(Seen(), (Strings{"gpio 1=0", "output 2"})) << "dark, the free pin released";
  EXPECT_EQ(led->state, KYR_LED_OFF);
  EXPECT_EQ(led->saved_state, KYR_LED_ASSOC);
  Do([&] { kyr_led_set_state(led, KYR_LED_RUN); });
  EXPECT_EQ(led->state, KYR_LED_OFF) << "ignored while off";
  Wait(3000);
  EXPECT_EQ(Seen(), Strings{}) << "the state timer runs on, state 0 does not blink";
  Do([&] { kyr_led_radio_enable(led); });
  EXPECT_EQ(led->state, KYR_LED_ASSOC);
  EXPECT_EQ(Seen(), (Strings{"gpio 1=0", "mode 1=0", "gpio 1=1"}));
}

// Plays the race between stop and a timer callback by hand. busy marks the callback as entered,
// stop has to wait until it clears, and the event 5 ms later runs the callback and clears it.
TEST_F(Led, StopWaitsForARunningCallbackWhichThenDoesNothing) {
  cfg.ActivityLEDFunc = 0x13;
  Init();
  Do([&] {
    kyr_led_start(led, 1);
    kyr_led_set_state(led, KYR_LED_RUN);
    kyr_led_add_traffic(led, 16384 * 108);
  });
  kyr_os_timer* t = &led->activity_timer;
  ASSERT_TRUE(OS_TIMER_IS_ARMED(t));
  // The activity callback has entered its timer and waits for the LED lock: it runs only once
  // the stop has let go of the lock, and must then leave the LEDs and the timer alone.
  t->busy = 1;
  bool ran = false;
  const plat::VTime at = machine->Now() + 5 * plat::kMs;
  machine->At(at, "activity callback", [&] {
    EXPECT_EQ(led->stopped, 1) << "the stop took the lock first";
    // Entries made by the stop itself are dropped here, so what remains would come from the late
    // callback.
    u.log.clear();
    EXPECT_EQ(t->callback(t->arg), 1);
    InterlockedCompareExchange(&t->busy, 0, 1);
    ran = true;
  });
  plat::VTime returned = 0;
  Passive([&] {
    kyr_led_stop(led);
    returned = machine->Now();
  });
  EXPECT_TRUE(ran);
  EXPECT_GE(returned, at) << "the stop waited for the callback";
  EXPECT_EQ(Seen(), Strings{}) << "the late callback drove nothing";
  EXPECT_FALSE(OS_TIMER_IS_ARMED(t));
  EXPECT_FALSE(OS_TIMER_IS_ARMED(&led->state_timer));
  Wait(1000);
  EXPECT_EQ(Seen(), Strings{});

  // A state change cancels the activity timer under the lock; a callback that was waiting for it
  // finds its timer no longer due and flips nothing after the new state's levels.
  Do([&] {
    kyr_led_start(led, 1);
    kyr_led_set_state(led, KYR_LED_RUN);
    kyr_led_add_traffic(led, 16384 * 108);
    kyr_led_set_state(led, KYR_LED_ASSOC);
  });
  u.log.clear();
  machine->RunAsDpc("late activity callback", [&] { t->callback(t->arg); });
  EXPECT_EQ(Seen(), Strings{});
  Do([&] {
    kyr_led_set_state(led, KYR_LED_RUN);
    kyr_led_add_traffic(led, 16384 * 108);
  });
  u.log.clear();
  // The timer is armed this time, so testing for an armed timer alone would let the flip through;
  // the due time has to count too.
  machine->RunAsDpc("callback of the old arming", [&] { t->callback(t->arg); });
  EXPECT_EQ(Seen(), Strings{}) << "re-armed: not due yet";
}

// Guards against settings or counts shared between LED blocks: after the second init picks table
// 3, the first block must still hold table 1 and 130/500 ms.
TEST_F(Led, TwoAdaptersKeepTheirOwnSettingsAndTraffic) {
  LedUnit v;
  Prepare(v);
  kyr_config other = DefaultCoreConfig();
  other.gpioPinFunc0 = 1;
  other.gpioPinFunc1 = 2;
  other.gpioLedCustom = 4;  // table 3, row C {1, 1, 1, 0, 0}
  cfg.ActivityLEDFunc = 0x13;  // table 1, row C {1, 0, 1, 130, 500}
  Init();
  Init(v, other);
  EXPECT_EQ(Row(led, 6), (std::vector<LONG>{1, 0, 1, 130, 500})) << "the second init leaves the first alone";
  EXPECT_EQ(Row(v.led(), 6), (std::vector<LONG>{1, 1, 1, 0, 0}));
  EXPECT_EQ(led->blink, kyr_led_blink_table(1));
  EXPECT_EQ(v.led()->blink, kyr_led_blink_table(3));
  Do([&] {
    kyr_led_start(led, 1);
    kyr_led_start(v.led(), 1);
    kyr_led_set_state(led, KYR_LED_RUN);
    kyr_led_set_state(v.led(), KYR_LED_RUN);
  });
  // Steady heavy traffic on both: each adapter's own 400 ms check clears its own count.
  for (int i = 0; i < 20; i++) {
    // Twenty rounds add 20 * 32768 = 655360 bytes to each block. The limit checked below is 5 *
    // 32768 = 163840, so a count that is never cleared fails.
    Do([&] {
      kyr_led_add_traffic(led, 16384 * 2);
      kyr_led_add_traffic(v.led(), 16384 * 2);
    });
    Wait(100);
  }
  EXPECT_LT(led->traffic, 16384 * 2 * 5) << "the first adapter's count is cleared";
  EXPECT_LT(v.led()->traffic, 16384 * 2 * 5) << "and so is the second's";
  // v is local and goes away before TearDown, which stops only u, so its timers have to be stopped
  // here.
  Passive([&] { kyr_led_stop(v.led()); });
}

}  // namespace
