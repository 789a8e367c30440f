// Runs an outside program (ffmpeg, ffprobe, sox, djpeg, amixer) that a test
// uses as a judge of what the system wrote. The program is started from an
// argument vector, never through a shell, so no path or value a test passes
// can change what runs. Its standard input is /dev/null: a judge that waits
// for input would hang the test instead of failing it.
#pragma once

#include <string>
#include <vector>

namespace zeltest {

// What becomes of the program's standard error.
enum class ToolErr {
  inherit,  // the test's own, so the program's complaints stand in the test log
  discard,
  capture,
};

struct ToolOptions {
  bool capture_out = true;  // standard output into ToolResult::out; dropped otherwise
  ToolErr err = ToolErr::inherit;
};

struct ToolResult {
  int status = -1;  // the exit status; -1 when it did not start or a signal ended it
  std::string out;  // standard output, when captured
  std::string err;  // standard error, when captured
};

// args[0] is looked up on PATH.
ToolResult run_tool(const std::vector<std::string>& args, const ToolOptions& options = {});

}  // namespace zeltest
