/*
 * Builds the record of IPC keys, access mode and exit behaviour from named text values. Each value
 * goes through one range-checked parser that falls back to a default, so a bad entry costs one
 * error line and not the start. The recorder and player getters differ only in their default queue
 * keys, and each keeps its own record from its first call.
 */
#include "platform/zel_ipc_settings.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

namespace {

// A whole number of the given base within [low, high], else the fallback.
long read_number(const char* (*lookup)(const char*), const char* name, int base, long low, long high, long fallback) {
  const char* text = lookup(name);
  if (text == nullptr || *text == '\0') return fallback;
  // strtol sets errno on overflow but does not clear it on success. Where long has 32 bits, an
  // oversized number is clamped to 0x7fffffff, which passes the key range, so errno alone rejects
  // it.
  errno = 0;
  char* end = nullptr;
  long value = strtol(text, &end, base);
  if (errno != 0 || end == text || *end != '\0' || value < low || value > high) {
    fprintf(stderr, "%s=\"%s\" is not usable, keeping %ld\n", name, text, fallback);
    return fallback;
  }
  return value;
}

// Gives getenv the const return type that the lookup pointer needs.
const char* env_lookup(const char* name) { return getenv(name); }

}  // namespace

zel_ipc_settings zel_ipc_settings_read(const char* (*lookup)(const char* name)) {
  return zel_ipc_settings_read(lookup, kZelIpcRequestKey, kZelIpcReplyKey);
}

zel_ipc_settings zel_ipc_settings_read(const char* (*lookup)(const char* name), key_t request_default,
                                       key_t reply_default) {
  zel_ipc_settings s{};
  // Key 0 is IPC_PRIVATE, which would give every open a new object.
  s.status_key = static_cast<key_t>(read_number(lookup, "ZEL_IPC_STATUS_KEY", 0, 1, 0x7fffffff, kZelIpcStatusKey));
  s.request_key = static_cast<key_t>(read_number(lookup, "ZEL_IPC_REQUEST_KEY", 0, 1, 0x7fffffff, request_default));
  s.reply_key = static_cast<key_t>(read_number(lookup, "ZEL_IPC_REPLY_KEY", 0, 1, 0x7fffffff, reply_default));
  // Base 8 needs no leading zero: "660" gives 0660, and "680" is refused at the digit 8.
  s.mode = static_cast<int>(read_number(lookup, "ZEL_IPC_MODE", 8, 0, 0777, kZelIpcMode));
  s.remove_at_exit = read_number(lookup, "ZEL_IPC_REMOVE_AT_EXIT", 10, 0, 1, 0) == 1;
  return s;
}

const zel_ipc_settings& zel_ipc_settings_get() {
  static const zel_ipc_settings settings = zel_ipc_settings_read(env_lookup);
  return settings;
}

const zel_ipc_settings& zel_ipc_player_settings_get() {
  static const zel_ipc_settings settings =
      zel_ipc_settings_read(env_lookup, kZelIpcPlayerRequestKey, kZelIpcPlayerReplyKey);
  return settings;
}
