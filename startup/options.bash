# Sourced by the shell scripts for their command line, which each reads
# alike: `options "$@"` sets `operands` to the arguments that are not
# options, which may come anywhere among them; -h or --help prints `usage`
# on standard output and exits 0; another option, or `usage_error [WHY]`,
# prints WHY and `usage` on standard error and exits 2.
# shellcheck disable=SC2154 # usage is the sourcing script's, set before it calls these
options() {
    operands=()
    local argument
    for argument; do
        case $argument in
        -h | --help) echo "$usage" && exit 0 ;;
        -?*) usage_error "unknown option: $argument" ;;
        *) operands+=("$argument") ;;
        esac
    done
}
usage_error() {
    { [[ -z ${1:-} ]] || echo "${0##*/}: $1"; echo "$usage"; } >&2
    exit 2
}
