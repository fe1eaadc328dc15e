# Sourced by the scripts that drive Ardour 7 headless (its Lua session tool, ardour7-lua, with
# the dummy audio backend). Defines:
#   ardour_headless_setup NAME   skips the caller (exit 0 with a message) without ardour7-lua;
#                                otherwise makes $scratch (removed at exit) with a private
#                                $HOME whose Ardour configuration shows the dummy backend
#   ardour_lua SCRIPT.lua OUT    runs the script in a private loopback-only network namespace,
#                                its output (both streams) into OUT; 300 s at the most
# Uses $root, the repository root.
ardour_headless_setup()
{
    if ! command -v ardour7-lua > /dev/null; then
        echo "SKIP: ardour7-lua is not installed (Debian package ardour)"
        exit 0
    fi
    scratch=$(mktemp -d "/tmp/$1-XXXXXX")
    trap 'rm -rf "$scratch"' EXIT
    mkdir -p "$scratch/home/.config/ardour7"
    # The dummy backend is hidden unless the user's configuration says otherwise.
    cat > "$scratch/home/.config/ardour7/config" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<Ardour>
  <Config>
    <Option name="hide-dummy-backend" value="0"/>
  </Config>
</Ardour>
XML
    export HOME="$scratch/home"
}

ardour_lua()
{
    "$root/tools/netns/run-isolated" timeout 300 ardour7-lua "$1" > "$2" 2>&1
}
