target_link_libraries(qm_${_name}_tests PRIVATE qm_server)
