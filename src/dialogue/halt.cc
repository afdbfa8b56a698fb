// The patcher's stop: the closing notice, then an idle that only ending the process leaves.
#include <cstdio>

#include "build_config.h"
#include "dialogue/dialogue.h"
#include "platform/platform.h"

void haltWithNotice() {
  std::printf("%s%s%s%s%s", NOTICE_OPENING, VT2_SUPPORT_EMAIL_TEXT, NOTICE_MIDDLE, VT2_SUPPORT_EMAIL_TEXT,
              NOTICE_CLOSING);
  // Closing the window during the idle must lose nothing: the console text and anything still
  // waiting in a stream's buffer leave the program now.
  std::fflush(nullptr);
  idleForever();
}
