# Every file bench/<name>.cpp is one benchmark program bench_<name>; bench/run
# runs them (./dev bench). They are never CTest tests.
file(GLOB TUVRA_BENCH_SOURCES CONFIGURE_DEPENDS bench/*.cpp)
foreach(src IN LISTS TUVRA_BENCH_SOURCES)
  get_filename_component(name ${src} NAME_WE)
  add_executable(bench_${name} ${src})
  target_include_directories(bench_${name} PRIVATE tests)
  target_link_libraries(bench_${name} PRIVATE tuvra_test_support)
endforeach()
