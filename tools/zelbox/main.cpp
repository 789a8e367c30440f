// zelbox: the board's bench tool.
#include <cstdlib>

#include "recorder/app/fwupdate/zel_fw_rom.h"
#include "tools/zelbox/zelbox.h"

// Applies the output switch and any frame limit from the environment before zelbox_main acts on
// the arguments.
int main(int argc, char** argv) {
  zel_fw_set_tool_output(true);
  if (const char* frames = getenv("ZELBOX_FQTSS_FRAMES"); frames && *frames) zelbox_set_fqtss_frames(atol(frames));
  return zelbox_main(argc, argv);
}
