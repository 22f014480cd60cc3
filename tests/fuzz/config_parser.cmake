kiv_fuzz(config_parser SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/config_parser_fuzz.cpp DEPS kiv_config_parser)
