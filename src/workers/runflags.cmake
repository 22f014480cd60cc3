# The option vocabulary of `run` and `update` and its screen; the client links it without the
# rest of supervision. The settings table is its lowest reader, so the table is its own.
kiv_module(kiv_runflags
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/runflags.cpp
  HEADERS worker_settings.def
  DEPS kiv_global kiv_text)
