# FFmpeg's libraries serve the emulated video hardware (VPU codecs, scaler and
# graphic engine) and nothing else: only board/emu/ includes their headers.
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZEL_FFMPEG REQUIRED IMPORTED_TARGET libavcodec libavutil libswscale)
target_link_libraries(zel_board_impl PRIVATE PkgConfig::ZEL_FFMPEG)
