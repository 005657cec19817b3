# The agent files are exercised through the real server.
target_link_libraries(qm_${_name}_tests PRIVATE qm_server)
