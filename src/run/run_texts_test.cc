// The road by which a run ended, as every front end reports it.
#include "run/run_texts.h"

#include <gtest/gtest.h>

namespace {

TEST(RunRoad, FilesLeftOutComeFirstThenNothingToWriteThenApplied) {
  struct Case {
    std::int32_t notWritten, alreadyApplied;
    bool changesSomething;
    RunRoad road;
  } cases[] = {
      {0, 0, true, RunRoad::applied},
      {0, 0, false, RunRoad::applied},  // an empty patch, or one whose items
                                        // write what is there
      {0, 3, true, RunRoad::applied},   // some items skipped, others write
      {0, 3, false, RunRoad::alreadyApplied},
      {2, 0, true, RunRoad::filesLeftOut},
      {2, 3, false, RunRoad::filesLeftOut},
  };
  for (const Case& c : cases)
    EXPECT_EQ(runRoad(c.notWritten, c.alreadyApplied, c.changesSomething), c.road)
        << c.notWritten << " " << c.alreadyApplied << " " << c.changesSomething;
}

}  // namespace
