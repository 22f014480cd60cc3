kiv_fuzz(ws_frame SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ws_frame_fuzz.cpp DEPS kiv_front)
