// Where a picture goes inside a display window: its size and its offset in
// the window, for the preview's and the player's screen modes.
#pragma once

// Screen modes: 1 fit keeping the aspect ratio, centred; 2 the whole window;
// 3 a crop of the source keeping the window's ratio; 4 fit with even heights;
// 5 a 16:9 band across the window; 6 a 4:3 picture. Widths are multiples of 16.
// 1, or 0 with a zero picture for another mode or a zero source or window
// size (sizes come from files the player opens).
int ZEL_Aspect_Ratio_Calculate_Image(int src_width, int src_height, int win_width, int win_height, int* width,
                                     int* height, int* x, int* y, int mode);
