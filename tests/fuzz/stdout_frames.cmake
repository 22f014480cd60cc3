kiv_fuzz(stdout_frames SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/stdout_frames_fuzz.cpp DEPS kiv_workers)
