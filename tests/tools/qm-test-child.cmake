if(WIN32)
  # wmain: the arguments arrive as UTF-16.
  target_link_options(${_n} PRIVATE -municode)
endif()
