// The recorder's start-up, main loop and shut-down. The main thread is the
// camera thread: it alone serves the camera queue, one message per turn.
#pragma once

#include <stdint.h>

constexpr const char* kZelMotionSetupFile = "/mnt/SD0/setup2.cfg";
constexpr const char* kZelTimeFile = "/mnt/SD0/time.cfg";

// Prints "=== UNIT TEST MODE ===" when the first argument begins with
// "unit_test" (any case); 1 then, else 0. Nothing else changes.
int ZEL_Camera_App_Parse_Args(int argc, char** argv);
// Reads the motion-setup values from a card file ("KEY : value" lines);
// values outside 1..99 and unknown keys keep what is there.
void ZEL_Camera_App_Load_Motion_Setup(const char* path);
// The one-shot clock file: read, deleted, then "YY/MM/DD/hh/mm/ss" (any of
// ":", "/", CR, LF between) sets the system clock and the RTC. 1 when the
// clock was set, 0 otherwise (no file, a read error, a bad text).
int ZEL_Camera_App_Read_Time_File(const char* path);
// The module start-up: settings record, timers, RTC, mixer, message queues,
// camera dispatcher.
void ZEL_Camera_App_Init();
// (Re)starts the recording store with the recorder's file information.
void ZEL_Camera_App_Store_Start();
// The card the store writes to has gone: what the store still holds of its
// records never reached it.
void ZEL_Camera_App_Store_Lost();
// A formatted card's store: its zones emptied with the shares the card was
// prepared with, then started again on it; 1 done.
int ZEL_Camera_App_Store_Format();
// On a ready card: starts the store again when it lost its card (dropping
// what it held, and completing the record the loss cut off); 1 restarted.
int ZEL_Camera_App_Store_Restart_If_Lost();
// 1 when the store can start a record in the zone (its card's layout was
// read and the zone's write position found), else 0.
int ZEL_Camera_App_Store_Can_Record(int zone);
// Hands the store the cameras' present picture sizes and rates for the
// records to come (before a graph starts, no record is being written).
void ZEL_Camera_App_Store_File_Info();
// One turn of the main loop: 1 to go on, 0 once the quit message was handled.
int ZEL_Camera_App_Process();
// Frees every message left on the camera queue without running it.
void ZEL_Camera_App_Drain_Queue();
// The module shut-down.
void ZEL_Camera_App_Deinit();
// The whole program: start-up, main loop, shut-down; the exit status.
int ZEL_Camera_App_Main(int argc, char** argv);
