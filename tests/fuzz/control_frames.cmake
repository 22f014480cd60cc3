kiv_fuzz(control_frames SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/control_frames_fuzz.cpp DEPS kiv_control)
