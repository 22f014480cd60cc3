option(KIV_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(KIV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # Every test binary links the whole daemon; compressed debug sections keep a
  # sanitizer tree near a quarter of its size without losing symbolised traces.
  add_link_options(-Wl,--compress-debug-sections=zlib)
endif()
