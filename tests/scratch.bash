# Sourced by the test scripts that need files: `scratch`, a directory of
# their own in TMPDIR (which CTest sets to one in the build tree), removed
# as the script ends. bash runs its EXIT trap also when SIGINT, SIGTERM or
# SIGHUP ends it, and still ends by that signal; a SIGKILL leaves the
# directory where TMPDIR is. A SIGINT while a command runs that takes it
# for its own and exits (as Python does) would leave bash going on: it is
# raised again, once that command has ended.
scratch=$(mktemp -d) || exit 1
trap 'rm -rf -- "$scratch"' EXIT
trap 'trap - INT; kill -INT $$' INT
