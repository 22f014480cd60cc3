kiv_fuzz(convert_pm2 SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/convert_pm2_fuzz.cpp DEPS kiv_commands Boost::json)
