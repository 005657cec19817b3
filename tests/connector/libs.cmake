target_link_libraries(qm_${_name}_tests PRIVATE qm_connector)
# The command-line tests start the real program.
add_dependencies(qm_${_name}_tests quelmora-mcp)
