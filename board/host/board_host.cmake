# Host board extras (included by board/CMakeLists.txt).

# The run-time libraries the station loads by name on the device, built as
# host stand-ins into one folder (found through KOVA_BOARD_LIBDIR).
set(KOVA_BOARD_LIBDIR ${CMAKE_BINARY_DIR}/board_libs CACHE INTERNAL "host board run-time libraries")

# libat.so: property_get / property_set over files under the board root.
add_library(kova_board_libat SHARED ${CMAKE_CURRENT_SOURCE_DIR}/host/audio_libs/libat/property_store.c)
set_target_properties(kova_board_libat PROPERTIES
  OUTPUT_NAME at
  LIBRARY_OUTPUT_DIRECTORY ${KOVA_BOARD_LIBDIR})
target_link_libraries(kova_board_libat PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(kova_board kova_board_libat)

# The property library finds the process's board root through this symbol.
target_link_options(kova_board INTERFACE "LINKER:--export-dynamic-symbol=board_root")

# The simulated encoders run on libavcodec.
target_link_libraries(kova_board PRIVATE kova::av)
