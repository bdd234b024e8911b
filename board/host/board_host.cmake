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

# Installation data that the template cannot hold as text, made at build
# time and laid into every board root beside the template: the black key
# frames the station feeds while nobody watches (one H.264 key frame each,
# at the sizes of the main and sub streams, without SEI so that each stays
# below 1024 bytes). A browser session announces Constrained Baseline
# (libx264's "baseline"); its CAVLC needs about six bits for every
# macroblock of a flat key frame, about 2.7 kB at 1280x720, so the main
# stream's frame keeps CABAC (High) to stay within the 1024 bytes the feed
# reads, and the sub stream's frame is Constrained Baseline.
set(KOVA_BOARD_GENERATED ${CMAKE_BINARY_DIR}/board_generated)
find_program(KOVA_FFMPEG ffmpeg REQUIRED)
set(kova_black_frames)
foreach(spec "720P:1280x720:high" "360P:640x360:baseline")
  string(REPLACE ":" ";" parts "${spec}")
  list(GET parts 0 name)
  list(GET parts 1 size)
  list(GET parts 2 profile)
  set(out ${KOVA_BOARD_GENERATED}/customer/res/black_${name}.h264)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KOVA_BOARD_GENERATED}/customer/res
    COMMAND ${KOVA_FFMPEG} -nostdin -v error -y -f lavfi -i color=black:s=${size}:r=25 -frames:v 1
            -c:v libx264 -profile:v ${profile} -pix_fmt yuv420p -threads 1 -bsf:v filter_units=remove_types=6
            -f h264 ${out}
    VERBATIM)
  list(APPEND kova_black_frames ${out})
endforeach()
# The algorithm IQ file the ISP's IQ root names ("/config/iqfile"), made by
# our own generator in its default profile.
set(kova_iqfile ${KOVA_BOARD_GENERATED}/config/iqfile/iqfile0.bin)
add_custom_command(OUTPUT ${kova_iqfile}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KOVA_BOARD_GENERATED}/config/iqfile
  COMMAND iqgen --profile default -o ${kova_iqfile}
  DEPENDS iqgen
  VERBATIM)
# The overlay's icons (/customer/res/*.bmp) and bitmap fonts (/customer).
set(kova_osd_script ${PROJECT_SOURCE_DIR}/tools/osd_data/make_osd_data.py)
set(kova_osd_stamp ${CMAKE_BINARY_DIR}/osd_data.stamp)
add_custom_command(OUTPUT ${kova_osd_stamp}
  COMMAND /usr/bin/python3 ${kova_osd_script} ${KOVA_BOARD_GENERATED}/customer
  COMMAND ${CMAKE_COMMAND} -E touch ${kova_osd_stamp}
  DEPENDS ${kova_osd_script} VERBATIM)
# The ten ring tones (/customer/Ring/*.aac): two-note chimes, AAC LC in
# ADTS at 8000 Hz mono, each its own pitch so that a test can tell them apart.
set(kova_ring_tones)
set(kova_ring_index 0)
foreach(name english RUSSIAN ukrane POLISH germen french CZECH PORTUGUESE dutch ITALIAN)
  math(EXPR f1 "440 + 40 * ${kova_ring_index}")
  math(EXPR f2 "${f1} * 4 / 5")
  math(EXPR kova_ring_index "${kova_ring_index} + 1")
  set(out ${KOVA_BOARD_GENERATED}/customer/Ring/${name}.aac)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KOVA_BOARD_GENERATED}/customer/Ring
    COMMAND ${KOVA_FFMPEG} -nostdin -v error -y
            -f lavfi -i sine=frequency=${f1}:sample_rate=8000:duration=0.8
            -f lavfi -i sine=frequency=${f2}:sample_rate=8000:duration=1.2
            -filter_complex [0:a][1:a]concat=n=2:v=0:a=1,volume=4[a] -map [a]
            -ac 1 -ar 8000 -c:a aac -b:a 32k -f adts ${out}
    VERBATIM)
  list(APPEND kova_ring_tones ${out})
endforeach()
add_custom_target(kova_board_generated DEPENDS ${kova_black_frames} ${kova_iqfile} ${kova_osd_stamp} ${kova_ring_tones})
add_dependencies(kova_board kova_board_generated)
target_compile_definitions(kova_board PRIVATE KOVA_BOARD_HOST_GENERATED="${KOVA_BOARD_GENERATED}")

# The eight audio algorithm libraries the audio input and output load by
# name. Each exports every entry point of its contract (mi_audio_lib.h) and
# nothing else; a variant of libAEC_LINUX.so without IaaAec_Init lives in
# its own folder for the loader's missing-symbol path.
set(KOVA_BOARD_LIBDIR_BROKEN ${CMAKE_BINARY_DIR}/board_libs_broken CACHE INTERNAL "audio library lacking a symbol")
set(kova_audio_libs "aec:AEC_LINUX" "apc:APC_LINUX" "src:SRC_LINUX" "g711:g711" "g726:g726"
                    "aed:AED_LINUX" "ssl:SSL_LINUX" "bf:BF_LINUX")
function(kova_audio_lib target dir out_name out_dir)
  add_library(${target} MODULE ${CMAKE_CURRENT_SOURCE_DIR}/host/audio_libs/${dir}/${dir}.cc)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${out_name} PREFIX "lib"
    LIBRARY_OUTPUT_DIRECTORY ${out_dir} CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/host/audio_libs/common
                             ${PROJECT_SOURCE_DIR}/mi/common/include ${PROJECT_SOURCE_DIR}/mi/common)
  target_link_libraries(${target} PRIVATE Threads::Threads)
  add_dependencies(kova_board ${target})
endfunction()
foreach(desc IN LISTS kova_audio_libs)
  string(REPLACE ":" ";" parts "${desc}")
  list(GET parts 0 dir)
  list(GET parts 1 name)
  kova_audio_lib(kova_audio_${dir} ${dir} ${name} ${KOVA_BOARD_LIBDIR})
endforeach()
kova_audio_lib(kova_audio_aec_without_init aec AEC_LINUX ${KOVA_BOARD_LIBDIR_BROKEN})
# The echo canceller, the resampler, the noise stage and the beam former's
# denoiser run on speexdsp.
foreach(t kova_audio_aec kova_audio_aec_without_init kova_audio_src kova_audio_apc kova_audio_bf)
  target_link_libraries(${t} PRIVATE kova::speexdsp)
endforeach()
target_compile_definitions(kova_audio_aec_without_init PRIVATE KOVA_AUDIO_LIB_WITHOUT_INIT=1)

# The simulated devices draw, scale and encode three channels' pictures at
# 25 fps on one clock thread. Built at -O0 (the Debug tree the sanitizer
# tests use) they draw a few pictures a second on a busy machine: too few
# for a live view or a browser to show the station's picture. Their code is
# optimised in every build; the sanitizers still instrument it.
file(GLOB kova_simdev_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/host/simdev/*.cc)
set_source_files_properties(${kova_simdev_srcs} PROPERTIES COMPILE_OPTIONS "$<$<CONFIG:Debug>:-O2>")
