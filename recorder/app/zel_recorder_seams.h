// What the recorder's start-up, main loop and controller link call in the
// modules built around them: the camera command dispatcher and its ready
// semaphores, the worker threads, the ETC start-up checks, the UI requests
// that the controller link raises, the console command parser and the
// motion reconfiguration of the camera client.
// The declarations here are the contract between the spine and those
// modules.
#pragma once

#include <pthread.h>
#include <stdint.h>

struct ZEL_Message;

// ---- Camera command dispatcher (the main thread's handler) ----
// Creates the camera client object, clears the application state and
// creates the five ready semaphores (UI, ETC, G-sensor, GPS, audio).
void ZEL_Camera_Command_Init();
// Frees the client object and the ready semaphores.
void ZEL_Camera_Command_Deinit();
// Runs the handler of the message's type, then its reply callback, frees the
// message; false only for the quit message (type 500).
bool ZEL_Camera_Command_Dispatch(ZEL_Message* message);
// The application state: 0 ready (graph closed), 1 open, 2 run, 3 exit.
int32_t ZEL_Camera_App_Get_State();

// Each worker thread posts its own semaphore when its loop ends; main waits
// for them at shut-down.
void ZEL_Camera_Ready_Post_UI();
void ZEL_Camera_Ready_Post_ETC();
void ZEL_Camera_Ready_Post_GSensor();
void ZEL_Camera_Ready_Post_GPS();
void ZEL_Camera_Ready_Post_Audio();
void ZEL_Camera_Ready_Wait_UI();
void ZEL_Camera_Ready_Wait_ETC();
void ZEL_Camera_Ready_Wait_GSensor();
void ZEL_Camera_Ready_Wait_GPS();
void ZEL_Camera_Ready_Wait_Audio();

// ---- Worker threads, started with the program's argument vector. Each
// returns 0 and fills *thread, or prints its "thread create error" line and
// returns the error number (then *thread is not joinable). ----
int ZEL_Camera_UI_Create(pthread_t* thread, char** argv);
int ZEL_Camera_Audio_UI_Creat(pthread_t* thread, char** argv);
int ZEL_Camera_GSensor_Create(pthread_t* thread, char** argv);
int ZEL_Camera_GPS_Create(pthread_t* thread, char** argv);
int ZEL_Camera_ETC_Create(pthread_t* thread, char** argv);

// ---- ETC start-up checks ----
// Reads the GPS attach state, records it and asks for GPS on or off.
void ZEL_ETC_GPS_Attach_Check();
// Sets the recording channel count of the configuration record from the
// rear-camera attach state (2 attached, 1 not).
void ZEL_ETC_Rear_Attach_Check();

// ---- UI requests raised by the controller link ----
// An event recording (cause 1 G-sensor, controller or console; 3 key).
int ZEL_UI_Camera_Event(int cause);
// The orderly stop: the stop messages of the GPS, G-sensor, ETC and audio
// threads, then the quit message to the camera thread.
void ZEL_UI_Camera_Exit();
// Stores the UI's GPS-enabled flag and mirrors it into the status block.
void ZEL_UI_Camera_Set_GPS_Flag(int32_t on);

// ---- Console command parser: 1 handled, 0 no matching command ----
int ZEL_CUI_Camera_Message_Parser(const char* text);

// ---- Camera client: sends the motion-setup values to the running motion
// component; 1 on success, 0 without a client or motion component. ----
int zel_camera_omx_motion_reconfigure();
