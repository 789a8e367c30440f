/*
 * Keeps one process-wide table of device slots, with name, path, state and status, and of pattern
 * texts that sort a path into class 1 to 5. Indexes from callers go through dev() or pattern(),
 * whose null answer turns a bad one into a no-op or a default result. Setting a status is the one
 * change that calls the stored callback. The name, path and pattern getters return pointers into
 * the table, so their text changes with later setter calls.
 */
#include "platform/zel_hotplug.h"

#include <string.h>

namespace {

struct Pattern {
  char text[kZelHotplugText];
  int32_t used;
};

// The listener and its reader run on one thread (the ETC thread), so the
// table needs no lock.
struct ZEL_Hotplug_Table {
  ZEL_Hotplug_Device devices[kZelHotplugDevices];
  Pattern patterns[kZelHotplugPatterns];
  int32_t event;
  ZEL_Hotplug_Callback callback;
};

ZEL_Hotplug_Table g_table;

ZEL_Hotplug_Device* dev(int index) {
  return index >= 0 && index < kZelHotplugDevices ? &g_table.devices[index] : nullptr;
}

Pattern* pattern(int entry) { return entry >= 0 && entry < kZelHotplugPatterns ? &g_table.patterns[entry] : nullptr; }

// Clearing the whole field first leaves it empty on refusal and supplies the terminator: 1023
// characters fit, 1024 give -1. For the same reason text must not point into the field itself.
int set_text(char (&field)[kZelHotplugText], const char* text) {
  memset(field, 0, sizeof field);
  if (text == nullptr) return 0;
  size_t n = strnlen(text, kZelHotplugText);
  if (n >= kZelHotplugText) return -1;
  memcpy(field, text, n);
  return static_cast<int>(n);
}

}  // namespace

void ZEL_Hotplug_Table_Init(ZEL_Hotplug_Callback callback) {
  // This drops an earlier callback too, so a null argument leaves none stored.
  memset(&g_table, 0, sizeof g_table);
  if (callback) g_table.callback = callback;
}

void ZEL_Hotplug_Dev_Set_Status(int index, int status) {
  ZEL_Hotplug_Device* d = dev(index);
  if (!d) return;
  // Stored before the callback runs, so a getter called inside it sees the new value. A repeated
  // status is reported again.
  d->status = status;
  if (g_table.callback) g_table.callback(index, status);
}

int ZEL_Hotplug_Dev_Get_Status(int index) { return dev(index) ? dev(index)->status : 0; }

void ZEL_Hotplug_Dev_Set_State(int index, int state) {
  if (ZEL_Hotplug_Device* d = dev(index)) d->state = state;
}

int ZEL_Hotplug_Dev_Get_State(int index) { return dev(index) ? dev(index)->state : 0; }

int ZEL_Hotplug_Dev_Set_Name(int index, const char* text) { return dev(index) ? set_text(dev(index)->name, text) : -1; }
int ZEL_Hotplug_Dev_Set_Path(int index, const char* text) { return dev(index) ? set_text(dev(index)->path, text) : -1; }

void ZEL_Hotplug_Dev_Clear_Name(int index) {
  if (ZEL_Hotplug_Device* d = dev(index)) memset(d->name, 0, sizeof d->name);
}

void ZEL_Hotplug_Dev_Clear_Path(int index) {
  if (ZEL_Hotplug_Device* d = dev(index)) memset(d->path, 0, sizeof d->path);
}

const char* ZEL_Hotplug_Dev_Get_Name(int index) { return dev(index) ? dev(index)->name : ""; }
const char* ZEL_Hotplug_Dev_Get_Path(int index) { return dev(index) ? dev(index)->path : ""; }

void ZEL_Hotplug_Set_Event(int code) { g_table.event = code; }
int ZEL_Hotplug_Get_Event(void) { return g_table.event; }

void ZEL_Hotplug_Set_Pattern_Used(int entry, int flag) {
  if (Pattern* p = pattern(entry)) p->used = flag;
}

int ZEL_Hotplug_Set_Pattern(int entry, const char* text) {
  Pattern* p = pattern(entry);
  return p ? set_text(p->text, text) : -1;
}

const char* ZEL_Hotplug_Get_Pattern(int entry) { return pattern(entry) ? pattern(entry)->text : ""; }

// Entry 0 is counted whatever its flag, and the count stops at the first unused entry: with 1, 2
// and 4 used the answer is 3.
int ZEL_Hotplug_Count_Patterns(void) {
  int count = 1;
  for (int e = 1; e < kZelHotplugPatterns && g_table.patterns[e].used; ++e) ++count;
  return count;
}

int ZEL_Hotplug_Classify_Path(const char* text) {
  if (text == nullptr) return 5;
  // The lowest matching entry wins, so a more specific text belongs in a lower entry. The used
  // flags play no part here.
  for (int e = 1; e <= 4; ++e)
    if (strstr(text, g_table.patterns[e].text) != nullptr) return e;
  return 5;
}
