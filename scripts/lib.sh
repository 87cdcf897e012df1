# Sourced by the scripts that build: one way to configure and build, one default build folder and
# one parallelism rule, and the stop of a process that a script started.
#   build_folder [FOLDER]                     FOLDER, else BUILD_DIR, else "build" in the repository,
#                                             printed as an absolute path (a relative one is taken
#                                             from the current folder)
#   build_jobs                                JOBS, else the number of processors
#   configure_build FOLDER [CMAKE_OPTION...]  Ninja; Release unless an option sets CMAKE_BUILD_TYPE
#   build_targets FOLDER [TARGET...]          the named targets, or all of them
#   stop_process PID                          TERM, up to 5 s, then KILL; reaps it; no PID, nothing
#   set_up_machine                            scripts/setup.sh, unless SKIP_SETUP is 1
lib_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

build_folder() {
  local folder=${1:-${BUILD_DIR:-$lib_root/build}}
  case $folder in
    /*) printf '%s\n' "$folder" ;;
    *) printf '%s\n' "$PWD/$folder" ;;
  esac
}

build_jobs() {
  printf '%s\n' "${JOBS:-$(nproc)}"
}

configure_build() {
  local folder=$1 option type=(-DCMAKE_BUILD_TYPE=Release)
  shift
  for option in "$@"; do
    case $option in -DCMAKE_BUILD_TYPE=*) type=() ;; esac
  done
  cmake -S "$lib_root" -B "$folder" -G Ninja "${type[@]}" "$@"
}

build_targets() {
  local folder=$1 targets=()
  shift
  [ $# -eq 0 ] || targets=(--target "$@")
  cmake --build "$folder" -j "$(build_jobs)" "${targets[@]}"
}

stop_process() {
  [ -n "${1:-}" ] || return 0
  kill "$1" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

set_up_machine() {
  [ "${SKIP_SETUP:-}" = 1 ] || bash "$lib_root/scripts/setup.sh"
}
