# The doctor's scanner alone: no file system, no rules.
kiv_fuzz(healconf_scan
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/healconf_scan_fuzz.cpp
          ${CMAKE_SOURCE_DIR}/src/healconf/scan.cpp ${CMAKE_SOURCE_DIR}/src/healconf/tables.cpp
  DEPS kiv_safeio kiv_text re2)
