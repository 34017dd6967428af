# The desktop application: GTK 3 windows with WebKitGTK web views.
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)

file(GLOB_RECURSE desktop_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/platform/gtk/*.cpp)
add_executable(tandrel src/main.cpp ${desktop_sources})
target_link_libraries(tandrel PRIVATE tandrel_core PkgConfig::GTK PkgConfig::WEBKIT)
