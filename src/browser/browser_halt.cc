// The browser's stop: the run's report, then the stop handed to the page, which ends the run by
// throwing out of the module's call. There is no window to close and no idle.
#include <emscripten.h>

#include <cstdio>

#include "browser/browser_run.h"
#include "halt/halt.h"

EM_JS(void, vt2PageStop, (), { throw Module.vt2Stop; });

void haltWithNotice() {
  reportStoppedRun();
  std::fflush(nullptr);
  vt2PageStop();
  __builtin_trap();  // never reached: the page's stop does not return
}
