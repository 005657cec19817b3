# The window framework (window.h), one implementation per build:
#   QM_BUILD_GUI ON here:  GTK 3 + WebKitGTK 4.1, Ayatana AppIndicator, keybinder
#   QM_BUILD_GUI OFF:      no window; the server runs alone
#   Windows:               the WebView2 window (window/win32.cpp)
# Each is built with the plain rules that every host shares.
set(_window_shared
  ${CMAKE_CURRENT_SOURCE_DIR}/window/host_rules.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/window/web_address.cpp)
if(WIN32)
  add_library(qm_window STATIC
    ${CMAKE_CURRENT_SOURCE_DIR}/window/win32.cpp
    ${_window_shared})
  target_link_libraries(qm_window PUBLIC qm_platform PRIVATE user32 gdi32 shell32)
elseif(QM_BUILD_GUI)
  pkg_check_modules(QM_GTK REQUIRED IMPORTED_TARGET
    gtk+-3.0 webkit2gtk-4.1 ayatana-appindicator3-0.1 keybinder-3.0)
  add_library(qm_window STATIC
    ${CMAKE_CURRENT_SOURCE_DIR}/window/gtk.cpp
    ${_window_shared}
    ${CMAKE_CURRENT_SOURCE_DIR}/window/posix_thread.cpp)
  target_link_libraries(qm_window PUBLIC qm_platform PRIVATE PkgConfig::QM_GTK Threads::Threads)
else()
  add_library(qm_window STATIC
    ${CMAKE_CURRENT_SOURCE_DIR}/window/headless.cpp
    ${_window_shared}
    ${CMAKE_CURRENT_SOURCE_DIR}/window/posix_thread.cpp)
  target_link_libraries(qm_window PUBLIC qm_platform PRIVATE Threads::Threads)
endif()
target_include_directories(qm_window PUBLIC ${PROJECT_SOURCE_DIR}/src)
