// The text form of a fault rule: values that cannot be meant are refused with an error naming the
// field, not taken as a rule that fires never, always, or at a time the clock never reaches.
#include <platform/faults.h>
#include <platform/machine.h>

#include <cstdint>

#include <gtest/gtest.h>

#include <string>

namespace {

namespace faults = plat::faults;

TEST(FaultRuleText, RefusesValuesOutOfRangeNamingTheField) {
  struct Case {
    const char* text;
    const char* error;  // a part of the error
  };
  const Case cases[] = {
      {"pool.alloc p=nan", "p=nan: a probability from 0 to 1"},
      {"pool.alloc p=-nan", "p=-nan"},
      {"pool.alloc p=inf", "p=inf"},
      {"pool.alloc p=1.5", "p=1.5"},
      {"pool.alloc p=-0.1", "p=-0.1"},
      {"pool.alloc p=0.5x", "p=0.5x"},
      {"pool.alloc from=99999999999999999999", "from=99999999999999999999: too large for the virtual clock"},
      {"pool.alloc from=922337203686s", "from=922337203686s: too large"},
      {"pool.alloc from=9223372036854776ms", "from=9223372036854776ms: too large"},
      {"pool.alloc from=-1ms", "from=-1ms: a whole number"},
      {"pool.alloc from=+5s", "from=+5s"},
      {"pool.alloc nth=99999999999999999999999", "nth=99999999999999999999999: too large"},
      {"pool.alloc count=-1", "count=-1: a whole number"},
      {"pool.alloc every=0", "every=0: at least 1"},
      {"pool.alloc until=2s", "unknown field 'until'"},
      {"pool.alloc nth", "'nth' is not field=value"},
      {"key=Kyr1", "starts with its point"},
      {"", "no fault point"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    EXPECT_FALSE(faults::Parse(c.text, &error).has_value());
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_FALSE(faults::Parse(c.text).has_value());
  }
}

TEST(FaultRuleText, TakesTheEdgesOfEachRange) {
  std::string error;
  auto r = faults::Parse("pool.alloc p=0 from=922337203685s", &error);
  ASSERT_TRUE(r.has_value()) << error;
  EXPECT_EQ(r->probability, 0.0);
  EXPECT_EQ(r->from, 922337203685 * plat::kSec);
  r = faults::Parse("pool.alloc p=1 from=9223372036854775807 count=18446744073709551615", &error);
  ASSERT_TRUE(r.has_value()) << error;
  EXPECT_EQ(r->probability, 1.0);
  EXPECT_EQ(r->from, INT64_MAX);
  EXPECT_EQ(r->count, UINT64_MAX);
}

}  // namespace
