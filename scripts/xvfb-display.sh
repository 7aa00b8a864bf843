# A screen of 1600x900 under Xvfb with openbox, for the scripts that take
# pictures of the real windows.  Sourced; the caller keeps a `pids` array
# and kills what is in it when it is done.
#
#   kdx_start_display WORKDIR NAME   prints the display's number
kdx_start_display() {
    local work=$1 name=$2 d
    # The server picks a free display itself; other sessions may run beside.
    Xvfb -displayfd 3 -screen 0 1600x900x24 -nolisten tcp 3>"$work/display-$name" >/dev/null 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do [ -s "$work/display-$name" ] && break; sleep 0.1; done
    d=$(cat "$work/display-$name")
    [ -n "$d" ] || { echo "Xvfb did not start" >&2; return 1; }
    DISPLAY=":$d" openbox >/dev/null 2>&1 &
    pids+=($!)
    # A window mapped while the window manager is still starting may never show.
    sleep 2
    echo "$d"
}
