// The SD card status that the ETC thread keeps and every writer of the card
// checks before it opens a file: 1 ready; 0 no card; -2 present, not
// mounted; -3 file system not supported; -4 read-only; -5 file-system check
// failed; -6 request errors; -7 check in progress.
#pragma once

constexpr int kZelSdReady = 1;
constexpr int kZelSdNoCard = 0;
constexpr int kZelSdNotMounted = -2;
constexpr int kZelSdReadOnly = -4;

// Read without a lock by the recording and snapshot paths; 0 (no card) until
// the card has been checked.
int ZEL_ETC_Get_SD_Status();
// Stores the status word only; the ETC thread's setter also tells the camera
// side about a change.
void ZEL_ETC_Store_SD_Status(int status);
