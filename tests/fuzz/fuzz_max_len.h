// The longest input a target takes unless the command line names another:
// a parser that needs no whole file to reach its paths runs many times
// faster on small inputs. Called from LLVMFuzzerInitialize, which libFuzzer
// runs before it reads its flags.
#pragma once

#include <string.h>

#include <cstddef>
#include <string>
#include <vector>

namespace fuzzlen {

inline void default_max_len(int* argc, char*** argv, size_t bytes) {
  for (int i = 1; i < *argc; ++i)
    if (strncmp((*argv)[i], "-max_len=", 9) == 0) return;
  static std::string flag;
  static std::vector<char*> args;
  flag = "-max_len=" + std::to_string(bytes);
  args.assign(*argv, *argv + *argc);
  args.push_back(flag.data());
  args.push_back(nullptr);
  *argv = args.data();
  ++*argc;
}

}  // namespace fuzzlen
