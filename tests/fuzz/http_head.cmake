kiv_fuzz(http_head SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/http_head_fuzz.cpp DEPS kiv_front)
