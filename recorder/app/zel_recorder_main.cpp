// The recorder program.
#include <stdio.h>

#include "recorder/app/zel_recorder_app.h"

int main(int argc, char** argv) {
  // Line by line, so the log of every thread reads in order on the console.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  return ZEL_Camera_App_Main(argc, argv);
}
