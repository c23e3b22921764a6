#!/usr/bin/env bash
# Developer entry point: installs packages, builds, tests, benchmarks and runs the launcher.
set -euo pipefail
cd "$(dirname "$0")"

# Every Debian package the build and the tests need.
PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libfltk1.3-dev libssl-dev zlib1g-dev libzstd-dev zstd openssl python3
  gdb procps
  jq transmission-cli python3-libtorrent libjsoncpp-dev rapidjson-dev libtorrent-rasterbar-dev
  libfast-float-dev python3-numpy
  libcurl4-openssl-dev libc-ares-dev netbase dnsmasq-base brotli gzip curl
  libzip-dev libgtk-3-dev zip unzip xvfb xdotool # launcher/common: zip packs, their dialogs and the tests' tools
  nginx-light # asyncHTTPClient tests: a TLS server on loopback
  faketime iproute2 util-linux # launcher log and updater tests: a chosen clock, own network namespaces
  liblitehtml-dev libgtk-3-dev fonts-dejavu-core xvfb xauth imagemagick xdotool # the UI engine and its window tests
  lldb socat strace # crash-dump, statsd and pack-patcher tests: minidump reader, datagram sink, system-call trace
  ca-certificates libx11-dev libxrandr-dev x11-xserver-utils # launcher shell: CA bundle, Xlib, RandR; xrandr in tests
  xserver-xorg-core xserver-xorg-video-dummy # script file job tests: screen modes of a dummy Xorg display
  aria2 opentracker mktorrent sysstat # torrent storage tests and benchmark: seeds, tracker, torrent maker, pidstat
  tzdata # korvo.time tests: time tables under TZ=Europe/Berlin
  libpcre3-dev # the script module regexp2: PCRE and its C++ wrapper pcrecpp
  pcregrep # regexp2 tests: PCRE's own matcher as a peer
  desktop-file-utils libglib2.0-bin # desktop entry tests: desktop-file-validate, gio launch
  libcivetweb-dev python3-websockets # the status web server and its websocket tests
  clang # the fuzz build's compiler, which a test runs over the fuzz targets' sources (testing/clangSyntax.py)
)
# Only the fuzzing build needs these: the sanitizers' and libFuzzer's run-time libraries.
FUZZ_PACKAGES=(libclang-rt-14-dev)
# Only the benchmarks need these: speed peers run as whole processes beside them.
BENCH_PACKAGES=(lua5.4 luajit
  liblua5.4-dev # the binding framework's benchmark calls a C function from a Lua loop
  libxtst-dev # the UI engine's real-input benchmark
  libwebkit2gtk-4.1-dev # the UI engine's first-frame speed peer
)
BENCH_PACKAGES+=(lua-check) # luacheck: the speed peer of tarselRun --analyze
BENCH_PACKAGES+=(wrk) # the status web server's pages against nginx
# Test programs that ./dev.sh valgrind runs under memcheck, built without sanitizers.
VALGRIND_TESTS=(prog/1stPartyLibs/tarsel/tarsel/squirrel/tests/tarsel_vm_tests prog/gameLibs/tarsel/frp/tests/tarsel_frp_tests)

JOBS=${JOBS:-$(nproc)}
# The time limit of a test that sets no TIMEOUT of its own; every test of the suite sets one (README).
DEFAULT_TEST_TIMEOUT=300

# deps [PACKAGE...]: installs the missing ones of PACKAGES and the named extras.
deps() {
  local missing=()
  for p in "${PACKAGES[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "dev.sh: installing ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# configure DIR ARGS...: configures a build folder once, again only when ARGS change.
configure() {
  local dir=$1; shift
  local stamp="$dir/.dev-args"
  if [ ! -f "$dir/build.ninja" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$*" ]; then
    cmake -S . -B "$dir" -G Ninja "$@"
    echo "$*" >"$stamp"
  fi
}

build_test() {
  configure build/test -DCMAKE_BUILD_TYPE=Debug -DKOR_SANITIZE=ON -DKOR_WERROR=ON
  cmake --build build/test -j "$JOBS"
}

build_release() {
  configure build/release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
  cmake --build build/release -j "$JOBS"
}

cmd=${1:-test}
case "$cmd" in
  deps)
    deps
    ;;
  test)
    deps
    build_test
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
    ctest --test-dir build/test --output-on-failure -j "$JOBS" --timeout "$DEFAULT_TEST_TIMEOUT"
    ;;
  test-release)
    # The same suite in an optimized build without sanitizers (NDEBUG: assertions compiled out), in build/test-release.
    deps
    configure build/test-release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON
    cmake --build build/test-release -j "$JOBS"
    ctest --test-dir build/test-release --output-on-failure -j "$JOBS" --timeout "$DEFAULT_TEST_TIMEOUT"
    ;;
  tsan)
    deps
    configure build/tsan -DCMAKE_BUILD_TYPE=Debug -DKOR_TSAN=ON -DKOR_WERROR=ON
    cmake --build build/tsan -j "$JOBS"
    TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1} \
      ctest --test-dir build/tsan --output-on-failure -j "$JOBS" --timeout "$DEFAULT_TEST_TIMEOUT" -L threads
    ;;
  valgrind)
    deps valgrind
    configure build/valgrind -DCMAKE_BUILD_TYPE=Debug -DKOR_WERROR=ON -DKOR_VALGRIND=ON
    for t in "${VALGRIND_TESTS[@]}"; do
      cmake --build build/valgrind -j "$JOBS" --target "$(basename "$t")"
      valgrind --quiet --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,indirect \
        "build/valgrind/$t" --gtest_brief=1
    done
    # The script corpus under memcheck, plain and with the debug hook (the tests labelled valgrind).
    cmake --build build/valgrind -j "$JOBS" --target tarselRun
    ctest --test-dir build/valgrind --output-on-failure -j "$JOBS" -L valgrind
    ;;
  bench)
    deps "${BENCH_PACKAGES[@]}"
    configure build/bench -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O2 -DBUILD_TESTING=OFF -DKOR_BENCH=ON
    cmake --build build/bench -j "$JOBS"
    # Every benchmark runs, in a network namespace of its own with only loopback up (their torrent sessions map ports
    # and listen everywhere); the ones that failed are named at the end, and make the status 1.
    failed=()
    for b in build/bench/bench/*_bench; do
      [ -x "$b" ] || continue
      testing/inNetns.sh "$b" || failed+=("$(basename "$b")")
    done
    if [ ${#failed[@]} -gt 0 ]; then
      echo "dev.sh: these benchmarks failed: ${failed[*]}" >&2
      exit 1
    fi
    ;;
  fuzz)
    # ./dev.sh fuzz [NAME [seconds]]: lists the fuzz targets, or runs one over a copy of its corpus (new finds are
    # kept in build/fuzz/corpus/NAME).
    deps "${FUZZ_PACKAGES[@]}"
    configure build/fuzz -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DKOR_SANITIZE=ON -DKOR_FUZZ=ON -DBUILD_TESTING=OFF
    ninja -C build/fuzz build.ninja >/dev/null # a target added since the last configure joins the list
    list=build/fuzz/fuzz_targets.txt
    if [ -z "${2:-}" ]; then
      echo "fuzz targets (name, corpus, max_len):"
      while read -r name _ src max_len; do printf '  %-16s %s %s\n' "$name" "$src" "$max_len"; done <"$list"
      exit 0
    fi
    if ! read -r name program src max_len < <(grep "^$2 " "$list"); then
      echo "dev.sh: unknown fuzz target '$2'; './dev.sh fuzz' lists them" >&2
      exit 2
    fi
    seconds=${3:-600}
    cmake --build build/fuzz -j "$JOBS" --target "${name}_fuzz"
    corpus=build/fuzz/corpus/$name
    mkdir -p "$corpus"
    cp -n "$src"/* "$corpus"/
    "build/fuzz/$program" -max_total_time="$seconds" -max_len="$max_len" -rss_limit_mb=2048 -malloc_limit_mb=512 \
      "$corpus"
    ;;
  run)
    # The launcher of build/release/launcher/skydeck2 on its demo: the demo game's world on 127.0.0.1 and the demo
    # UI pack (launcher/client/skydeck2/demo/demoRun.py, which takes the remaining arguments). The world and the
    # launcher run in a network namespace of their own with only loopback up; where the kernel refuses one, nothing
    # runs. Without a display it runs on a virtual one (xvfb-run) and the demo walks through its own buttons.
    deps
    build_release
    demo=(/usr/bin/python3 launcher/client/skydeck2/demo/demoRun.py build/release/launcher/skydeck2/korvo-launcher
          --sign-key build/release/launcher/client/skydeck2/demo/demo_zep_key.pem)
    if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
      echo "dev.sh: neither DISPLAY nor WAYLAND_DISPLAY is set: the demo walks through its buttons under xvfb-run" >&2
      exec xvfb-run -a -s "-screen 0 1280x800x24" "${demo[@]}" --walk "${@:2}"
    fi
    exec "${demo[@]}" "${@:2}"
    ;;
  *)
    echo "usage: $0 {deps|test|test-release|tsan|valgrind|bench|fuzz [NAME [seconds]]|run}" >&2
    exit 2
    ;;
esac
