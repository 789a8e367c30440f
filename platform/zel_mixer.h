// The audio codec's mixer: volumes in percent and a few switches, set through
// the control interface of ALSA's card "default". Every call opens the card,
// sets one element (addressed by its numid) and closes it again.
#pragma once

// The codec's element numids.
constexpr unsigned ZEL_MIXER_NUMID_VOLUME_RAMP = 1;
constexpr unsigned ZEL_MIXER_NUMID_MIC = 4;
constexpr unsigned ZEL_MIXER_NUMID_OUTPUT_A = 5;
constexpr unsigned ZEL_MIXER_NUMID_OUTPUT_B = 7;
constexpr unsigned ZEL_MIXER_NUMID_FADE = 11;
constexpr unsigned ZEL_MIXER_NUMID_INPUT_SOURCE = 13;
constexpr unsigned ZEL_MIXER_NUMID_PLAYBACK = 16;
constexpr unsigned ZEL_MIXER_NUMID_CAPTURE = 21;
constexpr unsigned ZEL_MIXER_NUMID_MIC_BIAS = 50;

// Sets every channel (at most 128) of an integer element to the percent mapped
// into its range; 0 or the (negative) ALSA error.
int ZEL_Audio_Mixer_Set_Control(int percent, unsigned numid);
// min + percent x (max - min) / 100; a percent outside 0..100 is clamped first.
long ZEL_Audio_Mixer_Percent_To_Value(int percent, long min, long max);

// Output volume (numids 5 and 7); clears the fade flag.
void ZEL_Audio_Mixer_Set_Volume(int percent);
int ZEL_Audio_Mixer_Set_Playback_Volume(int percent);
int ZEL_Audio_Mixer_Set_Capture_Volume(int percent);
// Start-up defaults: fade flag 0, output and capture volume 90 %.
int ZEL_Audio_Mixer_Set_Default();

void ZEL_Audio_Mixer_Set_Fade_Flag(int flag);
int ZEL_Audio_Mixer_Get_Fade_Flag();
int ZEL_Audio_Mixer_Get_Volume();
int ZEL_Audio_Mixer_Get_Capture_Volume();

// Fades the output in (target 16: 0..16 percent in 1 ms steps, unless the
// fade flag is 1) or out (another target while the fade flag is set: 16..0
// in 20 ms steps) on the fade element; 0, or the first ALSA error.
int ZEL_Audio_Mixer_Mute_Ramp(int target);
// Moves the ramp element from the current output volume to the target, one
// percent a step upwards and two downwards; 0, or the first ALSA error.
int ZEL_Audio_Mixer_Volume_Ramp(int target);
// Switches the microphone and its bias together (numids 4 and 50).
int ZEL_Audio_Mixer_Set_Mic_Pair(int on);
// The boolean "Mute" element of the mixer interface; 0 or the ALSA error.
int ZEL_Audio_Mixer_Set_Mute_Switch(int on);

// Sets every channel of a boolean (as a truth value) or enumerated (as an
// item index) element; 0, 1 when the card cannot be opened, or the ALSA error.
int ZEL_Audio_Input_Set(unsigned numid, int value);
// The microphone as audio input: numid 13 := 0, then numid 4 := 1.
int ZEL_Audio_Input_Select();
