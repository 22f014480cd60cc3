kiv_fuzz(augur SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/augur_fuzz.cpp DEPS kiv_augur)
