# The board's ALSA plugins (loaded by libasound, also into amixer): built as
# plain modules without the sanitizers, since a program that is not
# instrumented must be able to load them.
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZEL_ALSA_PLUGIN REQUIRED IMPORTED_TARGET alsa)

add_library(zel_alsa_ctl MODULE ${CMAKE_CURRENT_SOURCE_DIR}/alsa/ctl_zel.cpp)
target_link_libraries(zel_alsa_ctl PRIVATE PkgConfig::ZEL_ALSA_PLUGIN)
# The board's headers and the emulation's, without linking the board.
target_include_directories(zel_alsa_ctl PRIVATE $<TARGET_PROPERTY:zel_board_emu,INTERFACE_INCLUDE_DIRECTORIES>)
# libasound's plugin macros export the versioned entry only for PIC builds.
target_compile_definitions(zel_alsa_ctl PRIVATE PIC)
set_target_properties(zel_alsa_ctl PROPERTIES
  PREFIX ""
  OUTPUT_NAME libasound_module_ctl_zel
  COMPILE_OPTIONS "${ZEL_WARNING_OPTIONS}"
  LINK_OPTIONS ""
  POSITION_INDEPENDENT_CODE ON)

# The configuration writer finds the modules here unless ZEL_ALSA_PLUGIN_DIR
# names another folder (an installed host setup).
add_dependencies(zel_board_impl zel_alsa_ctl)
target_compile_definitions(zel_board_impl PRIVATE ZEL_ALSA_PLUGIN_DIR="$<TARGET_FILE_DIR:zel_alsa_ctl>")

add_library(zel_alsa_pcm MODULE ${CMAKE_CURRENT_SOURCE_DIR}/alsa/pcm_zel.cpp)
target_link_libraries(zel_alsa_pcm PRIVATE PkgConfig::ZEL_ALSA_PLUGIN)
target_include_directories(zel_alsa_pcm PRIVATE $<TARGET_PROPERTY:zel_board_emu,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_definitions(zel_alsa_pcm PRIVATE PIC)
set_target_properties(zel_alsa_pcm PROPERTIES
  PREFIX ""
  OUTPUT_NAME libasound_module_pcm_zel
  COMPILE_OPTIONS "${ZEL_WARNING_OPTIONS}"
  LINK_OPTIONS ""
  POSITION_INDEPENDENT_CODE ON)
add_dependencies(zel_board_impl zel_alsa_pcm)
