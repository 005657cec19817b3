target_link_libraries(qm_${_name}_tests PRIVATE qm_shell)
# The window host's tests load the program's icon from their own executable.
if(WIN32)
  target_sources(qm_${_name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/src/shell/win32/quelmora.rc)
endif()
# The fake update server of the download tests speaks HTTPS (those tests
# start curl and child programs the POSIX way, so they run on this side only).
if(NOT WIN32)
  find_package(OpenSSL REQUIRED)
  target_link_libraries(qm_${_name}_tests PRIVATE OpenSSL::SSL)
endif()

# The real program: on a virtual display with the window, tray and shortcut
# (GTK build), or alone without a window (headless build). It uses the fixed
# port 8097, so it runs alone: RUN_SERIAL, and the port8097 lock for any other
# test that may ever need that port.
if(NOT WIN32)
  if(QM_BUILD_GUI)
    pkg_check_modules(QM_X11 REQUIRED IMPORTED_TARGET x11)
    add_executable(qm_x_close_window ${CMAKE_CURRENT_LIST_DIR}/tools/x_close_window.cpp)
    target_link_libraries(qm_x_close_window PRIVATE PkgConfig::QM_X11)
    set(_qm_desktop_mode gui)
  else()
    set(_qm_desktop_mode headless)
  endif()
  add_test(NAME shell_desktop_${_qm_desktop_mode}
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/desktop_test.sh ${_qm_desktop_mode})
  set_tests_properties(shell_desktop_${_qm_desktop_mode} PROPERTIES
    ENVIRONMENT "QM_BIN_DIR=${CMAKE_BINARY_DIR}/bin;QM_ARTIFACTS=${CMAKE_BINARY_DIR}/artifacts"
    LABELS "shell;desktop" RUN_SERIAL TRUE RESOURCE_LOCK port8097 TIMEOUT 300)
endif()

# A copy of the program alone in a folder writes a working connector beside
# itself. It binds 8097 on the way: the port8097 lock here, and the flock that
# other work trees on this machine share.
if(NOT WIN32)
  add_test(NAME shell_connector_beside
           COMMAND flock /tmp/qm-port8097.lock bash ${CMAKE_CURRENT_LIST_DIR}/connector_beside_test.sh)
  set_tests_properties(shell_connector_beside PROPERTIES
    ENVIRONMENT "QM_BIN_DIR=${CMAKE_BINARY_DIR}/bin"
    LABELS shell RESOURCE_LOCK port8097 TIMEOUT 120)
endif()

# With 8097 held by another account (runuser as nobody; needs root, skipped
# otherwise), the program refuses to open its window there.
if(NOT WIN32)
  add_test(NAME shell_other_account_port
           COMMAND flock /tmp/qm-port8097.lock bash ${CMAKE_CURRENT_LIST_DIR}/other_account_port_test.sh)
  set_tests_properties(shell_other_account_port PROPERTIES
    ENVIRONMENT "QM_BIN_DIR=${CMAKE_BINARY_DIR}/bin"
    LABELS shell RESOURCE_LOCK port8097 SKIP_RETURN_CODE 77 TIMEOUT 120)
endif()
