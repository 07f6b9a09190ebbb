# The fuzz build (-DKV_FUZZ=ON, scripts/fuzz.sh): clang only, since libFuzzer
# comes with clang. Every library is instrumented for the fuzzer's coverage
# and for ASan+UBSan, so the targets exercise the very code the programs run.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "KV_FUZZ needs clang++ (-DCMAKE_CXX_COMPILER=clang++)")
endif()
if(NOT KV_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KV_FUZZ brings its own sanitizers; leave KV_SANITIZE empty")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                    -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
add_compile_definitions(KV_THREAD_STACK_SIZE=1048576)
