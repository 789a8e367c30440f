#include "player/app/zel_video_dec_player.h"

int main(int argc, char** argv) { return ZEL_Video_Dec_Main(argc, argv); }
