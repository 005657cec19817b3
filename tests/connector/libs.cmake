target_link_libraries(qm_${_name}_tests PRIVATE qm_connector)
# The command-line tests start the real program.
add_dependencies(qm_${_name}_tests quelmora-mcp)
# A few tests meet the main program's server: a request id decided there, the
# command line in bridge mode against it.
target_link_libraries(qm_${_name}_tests PRIVATE qm_server)
