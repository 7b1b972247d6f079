#!/usr/bin/env sh
# Prints the path of a working CPython 3.12 interpreter, or explains what is
# missing and exits non-zero. Looks on PATH first, then in pyenv's versions.
ok() { "$1" -c 'import sys, venv; sys.exit(sys.version_info[:2] != (3, 12) or sys.implementation.name != "cpython")' >/dev/null 2>&1; }

for cand in python3.12 python3 python; do
    p=$(command -v "$cand" 2>/dev/null) || continue
    if ok "$p"; then echo "$p"; exit 0; fi
done
root=$(pyenv root 2>/dev/null || echo "${PYENV_ROOT:-$HOME/.pyenv}")
for p in $(ls -d "$root"/versions/3.12.*/bin/python3.12 2>/dev/null | sort -t. -k3 -n -r) \
         /usr/local/bin/python3.12 /usr/bin/python3.12; do
    if [ -x "$p" ] && ok "$p"; then echo "$p"; exit 0; fi
done
cat >&2 <<MSG
error: CPython 3.12 (with the venv module) was not found.
  Looked for python3.12 / python3 / python on PATH and in $root/versions/3.12.*.
  Install it, for example with 'pyenv install 3.12' or your system's python3.12 and python3.12-venv packages.
MSG
exit 1
