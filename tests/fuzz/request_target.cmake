kiv_fuzz(request_target SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/request_target_fuzz.cpp DEPS kiv_front)
