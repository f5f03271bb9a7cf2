# Sourced by test.sh and tsan.sh: configure_sanitizer_build <build folder> <cmake arguments...>
# configures a sanitizer build with clang (CC and CXX choose another compiler). A build folder first
# configured with another compiler is configured afresh: CMake would otherwise drop its cache and
# with it the arguments given, and build without the sanitizers.
configure_sanitizer_build() {
    local dir="$1"
    shift
    local cc="${CC:-clang}" cxx="${CXX:-clang++}"
    if [[ -f "$dir/CMakeCache.txt" ]]; then
        local cached
        cached="$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$dir/CMakeCache.txt")"
        if [[ -n "$cached" && "$(readlink -f "$(command -v "$cxx" || echo "$cxx")")" != "$(readlink -f "$(command -v "$cached" || echo "$cached")")" ]]; then
            echo "$dir was configured with $cached: configuring it afresh with $cxx"
            rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
        fi
    fi
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" "$@"
}
