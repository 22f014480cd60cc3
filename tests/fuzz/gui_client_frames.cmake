kiv_fuzz(gui_client_frames SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/gui_client_frames_fuzz.cpp DEPS kiv_gui)
