# The launcher that starts an agent tool with its provider account's environment, built next to
# tandrel-host and tandrel, where `prepare_account_env` looks for it. It is a tiny program of its
# own (no part of tandrel_core) so that it can replace itself with the tool.
add_executable(tandrel-env-launcher src/env_launcher/main.cpp)
target_include_directories(tandrel-env-launcher PRIVATE ${CMAKE_SOURCE_DIR}/src)

# The tests of tests/env_launcher run the built launcher; give them its path once they exist.
function(tandrel_wire_env_launcher_checks)
  if(TARGET env_launcher_tests)
    target_compile_definitions(env_launcher_tests PRIVATE TANDREL_ENV_LAUNCHER_PATH="$<TARGET_FILE:tandrel-env-launcher>")
    add_dependencies(env_launcher_tests tandrel-env-launcher)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL tandrel_wire_env_launcher_checks)
