# Sourced by the peak-memory benchmarks; needs $work, a scratch folder.
# measure LABEL COMMAND...: prints seconds and peak resident kilobytes.
measure() {
    local label=$1
    shift
    if /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>"$work/err"; then
        read -r seconds kb <"$work/time"
        printf '%-13s %8s s %10s KiB\n' "$label" "$seconds" "$kb"
    else
        printf '%-13s failed: %s\n' "$label" "$(head -c 120 "$work/err" | tr '\n' ' ')"
    fi
}
