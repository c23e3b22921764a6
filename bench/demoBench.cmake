# kor_demo_bench(output skydeck_dir key cache): bench/demo_bench.py as the program `output`, for the launcher folder
# `skydeck_dir` and the demo's manifest key `key`, its demo game made in the folder `cache`.
function(kor_demo_bench output skydeck_dir key cache)
  set(DEMO_BENCH_SKYDECK_DIR ${skydeck_dir})
  set(DEMO_BENCH_KEY ${key})
  set(DEMO_BENCH_DEMO_DIR ${CMAKE_SOURCE_DIR}/launcher/client/skydeck2/demo)
  set(DEMO_BENCH_CACHE ${cache})
  set(DEMO_BENCH_IN_NETNS ${KOR_IN_NETNS})
  configure_file(${CMAKE_SOURCE_DIR}/bench/demo_bench.py ${output} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                                  WORLD_EXECUTE)
endfunction()
