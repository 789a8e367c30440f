// Runs the bench tool in this process as its program would be run:
// "zelbox" then the arguments; what it printed comes back.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tools/zelbox/zelbox.h"

namespace zeltest {

// Standard output, then standard error when with_stderr.
inline int run_zelbox(const std::vector<std::string>& args, std::string* out, bool with_stderr = true) {
  std::vector<std::string> all{"zelbox"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  testing::internal::CaptureStdout();
  if (with_stderr) testing::internal::CaptureStderr();
  int status = zelbox_main(static_cast<int>(all.size()), argv.data());
  fflush(stdout);
  fflush(stderr);
  *out = testing::internal::GetCapturedStdout();
  if (with_stderr) *out += testing::internal::GetCapturedStderr();
  return status;
}

}  // namespace zeltest
