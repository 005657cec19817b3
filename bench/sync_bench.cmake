# The fake sync server of the tests stands in for the server.
if(TARGET qm_test_support)
  target_link_libraries(${_n} PRIVATE qm_sync qm_test_support)
else()
  set_target_properties(${_n} PROPERTIES EXCLUDE_FROM_ALL ON)
endif()
