kiv_fuzz(relay_frames SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/relay_frames_fuzz.cpp DEPS kiv_front)
