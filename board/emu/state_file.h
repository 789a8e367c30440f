// State of an emulated device that outlives the program using it, as a
// chip's registers outlive a run of the bench tool: a small file under the
// root's .board folder, mapped shared, so every process (and every later
// run) sees the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace board::emu {

// Maps size bytes of the state file named (created zero-filled when new);
// nullptr when it cannot be made. Unmap with unmap_state_file.
uint8_t* map_state_file(const char* name, size_t size);
void unmap_state_file(uint8_t* bytes, size_t size);

}  // namespace board::emu
