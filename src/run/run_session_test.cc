// A run's verdict: from the plan's counts, and from what the commit wrote once it was measured.
#include "run/run_session.h"

#include <gtest/gtest.h>

namespace {

TEST(RunVerdict, NothingToWriteOnlyWhenAMeasureFoundNoRange) {
  struct Case {
    const char* what;
    std::int32_t notWritten, alreadyApplied;
    bool measured;
    std::uint64_t ranges;
    RunRoad road;
  } cases[] = {
      {"written", 0, 0, true, 4, RunRoad::applied},
      {"every file already patched", 0, 2, true, 0, RunRoad::alreadyApplied},
      {"some patched, others written", 0, 2, true, 3, RunRoad::applied},
      {"not measured: the counts alone", 0, 2, false, 0, RunRoad::applied},
      {"files left out", 1, 2, true, 0, RunRoad::filesLeftOut},
      {"files left out, not measured", 1, 0, false, 0, RunRoad::filesLeftOut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunSession run;
    run.patches.resize(1);
    run.patches[0].plan.notWritten = c.notWritten;
    run.patches[0].plan.alreadyApplied = c.alreadyApplied;
    run.measured = c.measured;
    run.measure.ranges = c.ranges;
    run.measure.bytes = c.ranges * 10;
    RunVerdict verdict = runVerdict(run);
    EXPECT_EQ(verdict.road, c.road);
    EXPECT_EQ(verdict.notWritten, c.notWritten);
    EXPECT_EQ(verdict.alreadyApplied, c.alreadyApplied);
    EXPECT_EQ(verdict.measure.bytes, c.ranges * 10);
  }
}

TEST(RunVerdict, ARunWithoutAVerdictIsStopped) { EXPECT_EQ(RunVerdict{}.road, RunRoad::stopped); }

}  // namespace
