# Sourced by the Ardour checks: the build and source folders, a skip where the headless Ardour 7
# Lua interpreter (Debian package ardour) is absent, and a scratch folder (removed on exit)
# with a home whose Ardour configuration shows the dummy audio backend.
# Sets: build, root, scratch (and $scratch/home). Usage: . ardour-headless.sh BUILD_DIR PREFIX
build=$(cd "${1:-build}" && pwd)
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
if ! command -v ardour7-lua > /dev/null; then
    echo "SKIP: ardour7-lua is not installed (Debian package ardour)"
    exit 0
fi
scratch=$(mktemp -d "/tmp/${2:-halvexonla-ardour}-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home/.config/ardour7/scripts"
# The dummy backend is hidden unless the user's configuration says otherwise.
cat > "$scratch/home/.config/ardour7/config" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<Ardour>
  <Config>
    <Option name="hide-dummy-backend" value="0"/>
  </Config>
</Ardour>
XML
