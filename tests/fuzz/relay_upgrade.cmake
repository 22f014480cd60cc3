kiv_fuzz(relay_upgrade SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/relay_upgrade_fuzz.cpp DEPS kiv_front)
