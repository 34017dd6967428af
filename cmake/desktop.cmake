# The desktop application: GTK 3 windows with WebKitGTK web views showing the embedded front end.
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(X11 IMPORTED_TARGET x11)
# EGL and GL entry points for finding the display's renderer (software or not) at start.
pkg_check_modules(EPOXY REQUIRED IMPORTED_TARGET epoxy)

# The front end built by Vite. Until it has been built, a small stand-in page keeps the desktop
# build and its tests working; the real build always serves web/dist.
set(TANDREL_WEB_ROOT ${CMAKE_SOURCE_DIR}/web/dist)
if(NOT EXISTS ${TANDREL_WEB_ROOT}/index.html)
  message(STATUS "web/dist not built: embedding the stand-in page")
  set(TANDREL_WEB_ROOT ${CMAKE_SOURCE_DIR}/tests/desktop/fixtures/web)
endif()
file(GLOB_RECURSE web_asset_files RELATIVE ${TANDREL_WEB_ROOT} CONFIGURE_DEPENDS ${TANDREL_WEB_ROOT}/*)
tandrel_embed(${gen}/embedded_web_assets.cpp tandrel::gtk::web_assets ${TANDREL_WEB_ROOT}
  BROTLI FILES ${web_asset_files})

# Everything of the desktop front but `main`, so tests and benchmarks can drive the real shell.
file(GLOB_RECURSE desktop_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/platform/gtk/*.cpp)
add_library(tandrel_gtk STATIC ${desktop_sources} ${gen}/embedded_web_assets.cpp)
target_link_libraries(tandrel_gtk PUBLIC tandrel_core PkgConfig::GTK PkgConfig::WEBKIT PkgConfig::EPOXY)

add_executable(tandrel src/main.cpp)
target_link_libraries(tandrel PRIVATE tandrel_gtk)

# The reference window the start-up benchmark measures the app against: bare WebKitGTK, in C.
add_executable(bench_bare_window EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/bench/startup/bare_window.c)
target_link_libraries(bench_bare_window PRIVATE PkgConfig::GTK PkgConfig::WEBKIT)

# The desktop tests and benchmark (folders tests/desktop, bench/desktop) are declared by the
# generic test and benchmark rules, after this file; give them the shell, X11 for finding
# windows, and the asset root they check against once those targets exist.
function(tandrel_wire_desktop_checks)
  if(TARGET desktop_tests)
    target_link_libraries(desktop_tests PRIVATE tandrel_gtk)
    if(TARGET PkgConfig::X11)
      target_link_libraries(desktop_tests PRIVATE PkgConfig::X11)
    endif()
    target_compile_definitions(desktop_tests PRIVATE
      TANDREL_WEB_ROOT="${TANDREL_WEB_ROOT}" TANDREL_DESKTOP_PATH="$<TARGET_FILE:tandrel>")
    add_dependencies(desktop_tests tandrel)
  endif()
  # The settings benchmark drives the desktop bridge too.
  if(TARGET bench_db)
    target_link_libraries(bench_db PRIVATE tandrel_gtk tandrel_test_support)
  endif()
  if(TARGET bench_desktop)
    target_link_libraries(bench_desktop PRIVATE tandrel_gtk)
    if(TARGET tandrel_test_support)
      target_link_libraries(bench_desktop PRIVATE tandrel_test_support)
    endif()
  endif()
  if(TARGET bench_startup)
    target_link_libraries(bench_startup PRIVATE tandrel_gtk PkgConfig::X11)
    if(TARGET tandrel_test_support)
      target_link_libraries(bench_startup PRIVATE tandrel_test_support)
    endif()
    target_compile_definitions(bench_startup PRIVATE
      TANDREL_APP_PATH="$<TARGET_FILE:tandrel>" TANDREL_BARE_WINDOW_PATH="$<TARGET_FILE:bench_bare_window>")
    add_dependencies(bench_startup tandrel bench_bare_window)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL tandrel_wire_desktop_checks)
