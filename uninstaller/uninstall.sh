#!/bin/bash
# uninstall.sh [ROOT]: removes the installed Halvexon system from the tree under ROOT (default /).
#
# What goes:
#   - every file and folder listed in the install manifest that lies beside this script
#     (written when the system was installed: "prefix P", then "file F" and "dir D" lines with
#     absolute paths on the installed system, folders deepest first); a folder goes only when it
#     is empty once the files are gone;
#   - the capture application's autostart entries (~/.config/autostart) of every user under
#     ROOT/home and of root;
#   - the virtual output device's shared-memory objects and its sentinel file.
# Preference and log files stay.
#
# Safety: nothing is removed when a manifest entry is not an absolute path strictly inside the
# prefix, or contains "." or ".." parts; no symbolic link is followed: an entry whose folder
# is reached through a link is left alone (a link that is itself an entry is removed, not its
# target). Runs unattended as root; reports failures on standard error with a non-zero status.
set -u
export LC_ALL=C
PATH=/usr/bin:/bin:/usr/sbin:/sbin

me=uninstall.sh
problems=0

fail()
{
    printf '%s: %s\n' "$me" "$*" >&2
    exit 1
}

warn()
{
    printf '%s: %s\n' "$me" "$*" >&2
    problems=$((problems + 1))
}

[[ $# -le 1 ]] || fail "usage: uninstall.sh [ROOT]"
root=${1:-/}
[[ $root == /* ]] || fail "ROOT must be an absolute path: $root"
root_real=$(cd -P -- "$root" 2>/dev/null && pwd -P) || fail "ROOT is not a folder: $root"
[[ $root_real == / ]] && root_real=""

here=$(cd -P -- "$(dirname -- "${BASH_SOURCE[0]}")" 2>/dev/null && pwd -P) || fail "cannot find the script's own folder"
manifest=$here/install-manifest.txt

# The manifest decides what root removes: it must be as well guarded as the script.
[[ -f $manifest && ! -L $manifest ]] || fail "no install manifest at $manifest"
read -r manifest_owner manifest_mode < <(stat -c '%u %a' -- "$manifest") || fail "cannot examine $manifest"
[[ $manifest_owner == 0 || $manifest_owner == "$EUID" ]] || fail "$manifest is owned by uid $manifest_owner"
((8#$manifest_mode & 8#022)) && fail "$manifest is writable by other users (mode $manifest_mode)"

# An absolute path without empty, "." or ".." parts, without a trailing slash and without
# control characters.
well_formed()
{
    local p=$1
    [[ $p == / ]] && return 0
    [[ $p == /* && $p != */ && $p != *//* && $p != *[[:cntrl:]]* ]] || return 1
    [[ $p/ != */./* && $p/ != */../* ]]
}

prefix=""
files=()
dirs=()
bad=()
line_number=0
while IFS= read -r line || [[ -n $line ]]; do
    line_number=$((line_number + 1))
    case $line in
        '' | '#'*) continue ;;
    esac
    kind=${line%% *}
    path=${line#* }
    if [[ $line != *' '* ]] || ! well_formed "$path"; then
        bad+=("line $line_number: $line")
        continue
    fi
    case $kind in
        prefix)
            [[ -z $prefix ]] || bad+=("line $line_number: a second prefix")
            prefix=$path
            ;;
        file) files+=("$path") ;;
        dir) dirs+=("$path") ;;
        *) bad+=("line $line_number: $line") ;;
    esac
done <"$manifest"

[[ -n $prefix ]] || fail "$manifest names no prefix"
inside_prefix()
{
    [[ $1 != "$prefix" ]] || return 1
    [[ $prefix == / || $1 == "$prefix"/* ]]
}
for path in ${files[@]+"${files[@]}"} ${dirs[@]+"${dirs[@]}"}; do
    inside_prefix "$path" || bad+=("outside the prefix $prefix: $path")
done
if ((${#bad[@]} > 0)); then
    printf '%s: refusing the manifest %s, nothing was removed:\n' "$me" "$manifest" >&2
    printf '   %s\n' "${bad[@]}" >&2
    exit 1
fi

# The prefix as reached on the tree under ROOT: links above it and in it are taken as they
# are (the installation went through them too), as long as they stay inside ROOT.
prefix_real=$(cd -P -- "${root_real}${prefix}" 2>/dev/null && pwd -P) || prefix_real=""
if [[ -n $prefix_real && -n $root_real && $prefix_real != "$root_real" && $prefix_real != "$root_real"/* ]]; then
    fail "the prefix $prefix leads out of $root through a symbolic link"
fi

# join BASE PATH: PATH (absolute) below the folder BASE (absolute, or empty for "/").
join()
{
    local base=${1%/} path=$2
    if [[ -z $path || $path == / ]]; then
        printf '%s' "${base:-/}"
    else
        printf '%s' "${base}${path}"
    fi
}

# remove KIND FOLDER NAME LABEL [quiet]: removes the entry NAME (KIND file or dir) from inside
# FOLDER, once FOLDER is known to be reached without any symbolic link, so that nothing on the
# way can be swapped for a link afterwards. A folder is removed only when empty. Without
# "quiet", an entry left alone for safety counts as a problem.
remove()
{
    local kind=$1 folder=$2 base=$3 label=$4 quiet=${5:-}
    (
        cd -P -- "$folder" 2>/dev/null || exit 0 # its folder is gone: so is the entry
        if [[ $(pwd -P) != "$folder" ]]; then
            [[ -n $quiet ]] && exit 0
            printf '%s: %s: a folder on its way is a symbolic link; left alone\n' "$me" "$label" >&2
            exit 2
        fi
        if [[ $kind == dir ]]; then
            [[ -d ./$base && ! -L ./$base ]] && rmdir -- "./$base" 2>/dev/null
            exit 0
        fi
        [[ -e ./$base || -L ./$base ]] || exit 0
        if [[ -d ./$base && ! -L ./$base ]]; then
            [[ -n $quiet ]] && exit 0
            printf '%s: %s: a folder where a file was installed; left alone\n' "$me" "$label" >&2
            exit 2
        fi
        rm -f -- "./$base" || exit 1
    ) || warn "could not remove $label"
}

# remove_installed KIND PATH: one manifest entry.
remove_installed()
{
    local kind=$1 path=$2 parent=${2%/*}
    [[ $prefix == / ]] || parent=${parent#"$prefix"}
    remove "$kind" "$(join "$prefix_real" "$parent")" "${path##*/}" "$path"
}

if [[ -n $prefix_real ]]; then
    for path in ${files[@]+"${files[@]}"}; do
        remove_installed file "$path"
    done
fi

# The capture application's autostart entries: by their names, or by a command that starts it.
remove_autostart_entries()
{
    local home=$1 folder
    folder="${root_real}${home}/.config/autostart"
    (
        cd -P -- "$folder" 2>/dev/null || exit 0
        [[ $(pwd -P) == "$folder" ]] || exit 0 # reached through a link: not ours to follow
        shopt -s nullglob
        for entry in ./*.desktop; do
            name=${entry#./}
            if [[ $name == com.zelvorin.capture.desktop || $name == ZelvorinCapture.desktop ]]; then
                [[ -d $entry && ! -L $entry ]] || rm -f -- "$entry"
            elif [[ -f $entry && ! -L $entry ]] &&
                grep -qE '^Exec=[[:space:]]*"?([^[:space:]"]*/)?ZelvorinCapture("|[[:space:]]|$)' -- "$entry"; then
                rm -f -- "$entry"
            fi
        done
    ) || warn "could not remove the autostart entries under $home"
}

remove_autostart_entries /root
shopt -s nullglob
for home in "${root_real}"/home/*; do
    [[ -d $home && ! -L $home ]] && remove_autostart_entries "${home#"$root_real"}"
done
shopt -u nullglob

# The virtual output device's audio ring and configuration block, and its sentinel.
for path in /dev/shm/zelvorin_audio /dev/shm/zelvorin_config /tmp/zelvorin_driver_active; do
    remove file "$(join "$root_real" "${path%/*}")" "${path##*/}" "$path" quiet
done

if [[ -n $prefix_real ]]; then
    for path in ${dirs[@]+"${dirs[@]}"}; do
        remove_installed dir "$path"
    done
fi

if ((problems > 0)); then
    printf '%s: %d entries could not be removed (see above)\n' "$me" "$problems" >&2
    exit 1
fi
exit 0
