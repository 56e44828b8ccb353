# The usual ways to build, each of which must configure, build and pass every test, or stop
# configure with the line that says why. Run from the tree's top; needs what .ci/packages lists.

#: habits     usual ways to configure (paths, generators, IPO, flags) build and test, or stop
leg_habits() {
    local scratch tree row name source environment arguments status pattern build ended
    local output joined failures=() environments=() configure=()
    scratch=$(mktemp -d) || return 1
    # The tree at a path with a space, a non-ASCII letter and characters a shell would read.
    tree="$scratch/a tree, é'(&~" && mkdir -- "$tree" &&
        git ls-files -z | xargs -0 cp -P --parents -t "$tree" -- || return 1
    # NAME|SOURCE|ENVIRONMENT|CONFIGURE ARGUMENTS|STATUS|WHAT CONFIGURE SAYS: the lists are split
    # at ';'. A configure that ends with status 0 is built and tested, its Release configuration.
    local rows=(
        "odd-path|$tree||--preset;default|0|start-up functions laid out together"
        "ninja-multi-config|.||-G;Ninja Multi-Config|0|start-up functions laid out together"
        "unix-makefiles|.||-G;Unix Makefiles|0|start-up functions laid out together"
        "gcc-ipo|.||-G;Ninja;-DCMAKE_INTERPROCEDURAL_OPTIMIZATION=ON|0|LLD is installed, yet cannot"
        "gcc-flto|.|CXXFLAGS=-flto|-G;Ninja|0|LLD is installed, yet cannot link"
        "clang-ipo|.||--preset;clang;-DCMAKE_INTERPROCEDURAL_OPTIMIZATION=ON|0|laid out together"
        "sanitizer-in-flags|.|CXXFLAGS=-fsanitize=address|-G;Ninja|0|flags ask for a sanitizer"
        "sanitizer-in-flags-on|.|CXXFLAGS=-fsanitize=address|--preset;default|1|ON, but the flags"
        "gold|.|LDFLAGS=-fuse-ld=gold|-G;Ninja|1|drop -fuse-ld=gold from the flags"
    )
    for row in "${rows[@]}"; do
        IFS='|' read -r name source environment arguments status pattern <<<"$row"
        IFS=';' read -ra environments <<<"$environment"
        IFS=';' read -ra configure <<<"$arguments"
        build=$scratch/$name
        [[ $source == . ]] || build=$source/build
        ended=0
        output=$(cd -- "$source" && env -u CFLAGS -u CXXFLAGS -u LDFLAGS "${environments[@]}" \
            cmake "${configure[@]}" -B "$build" 2>&1) || ended=1
        # CMake wraps its messages: the pattern is looked for in the lines joined.
        joined=$(tr -s ' \n' '  ' <<<"$output")
        if ((ended != status)) || [[ $joined != *"$pattern"* ]]; then
            failures+=("$name")
            echo "habit $name: configure ended with status $ended and said:" >&2
            grep -v -E '^-- (Performing|Detecting|Check|The )' <<<"$output" | sed 's/^/    /' >&2
            echo "habit $name: expected status $status and a line with '$pattern'" >&2
            continue
        fi
        ((status == 0)) || { echo "habit $name: configure stops, saying '$pattern'"; continue; }
        if ! output=$(cmake --build "$build" --config Release 2>&1); then
            failures+=("$name")
            echo "habit $name: the build failed, expected it to build:" >&2
            tail -n 20 <<<"$output" >&2
        elif ! output=$(ctest --test-dir "$build" -C Release -j2 --no-tests=error \
            --output-on-failure 2>&1); then
            failures+=("$name")
            echo "habit $name: tests failed, expected every test to pass:" >&2
            tail -n 40 <<<"$output" >&2
        else
            echo "habit $name: builds, $(grep -o '[0-9]*% tests passed.*' <<<"$output")"
        fi
    done
    ((${#failures[@]} == 0)) || { echo "habits failed: ${failures[*]}" >&2; return 1; }
}
