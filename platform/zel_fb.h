// Framebuffer, external-output, baseband clock and backlight helpers.
#pragma once

#include <linux/fb.h>
#include <stddef.h>

// ---- External output (/dev/extout_tiny_proc) ----------------------------------
// The process keeps one descriptor of the device while it is open.
int zel_extend_output_client_open();
int zel_extend_output_client_close();
// Output mode: 0 LCD, 1 external output (size from the framebuffer), 2 composite.
int zel_extend_output_client_getmode();
// TV standard: 0 720 x 480, 1 720 x 576.
int zel_extend_output_client_gettvmode();
int zel_extend_output_client_getplugstate();
// 0, or -1 without a descriptor or when the driver refuses.
int zel_extend_output_client_setmode(int mode);
int zel_extend_output_client_settvmode(int standard);
int zel_extend_output_client_setitem10(int value);
int zel_extend_output_client_setitem11(int value);
// The size of the current output; 0, or -1 with the outputs untouched.
int zel_extend_output_client_getresolution(int* width, int* height);

// The query's result word (it starts at 0), or -1 for a negative descriptor
// or a refused query.
int zel_extend_output_ioctl_get(int fd, int item);
int zel_extend_output_ioctl_set(int fd, int item, int value);
// A descriptor, or -1 when the device cannot be opened.
int zel_extend_output_ioctl_open(const char* path);
int zel_extend_output_ioctl_close(int fd);

// ---- Framebuffer ----------------------------------------------------------------
int ZEL_FB_Open(const char* path);
// 0; -2 for a negative descriptor; -1 when the close fails.
int ZEL_FB_Close(int fd);
int ZEL_FB_Get_VScreenInfo(int fd, struct fb_var_screeninfo* info);
int ZEL_FB_Put_VScreenInfo(int fd, struct fb_var_screeninfo* info);
int ZEL_FB_Get_FScreenInfo(int fd, struct fb_fix_screeninfo* info);
// Shows the page at the y offset; 0 or -1.
int ZEL_FB_Pan_Display(int fd, int y_offset);
// Fills the visible screen with zero; the close result, or -1.
int ZEL_FB_Clear_Screen(const char* path);
// 32 bits a pixel when the flag is set, else 16; the close result, or -1.
int ZEL_FB_Set_Bpp(int flag, const char* path);
// With a height: copies the first page behind itself and shows the copy;
// without one: after delay x 10 ms shows the first page again.
int ZEL_FB_Double_Buffer(int height, int delay);

// ---- Baseband clock (/dev/zel-bb-clk) ---------------------------------------------
int zel_bb_clk_open();
int zel_bb_clk_close(int fd);
// Mode 0 or 1; 0, or -1 for another mode or a refused ioctl.
int zel_bb_clk_ioctl_mode(int fd, int mode);
int zel_bb_clk_set_mode(int mode);
// Level 0..7; 0, or -1.
int zel_bb_clk_set_level(int level);

// ---- Sysfs attributes and the backlight ----------------------------------------
// Writes length bytes of text to the attribute; 1, or 0 when it fails.
int ZEL_Sysfs_Write(const char* path, const char* text, size_t length);
int ZEL_Backlight_Off();
int ZEL_Backlight_On();
