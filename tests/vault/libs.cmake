# The import tests run the merge as the program does, with its sync revisions.
target_link_libraries(qm_${_name}_tests PRIVATE qm_vault qm_sync)
