#!/bin/sh
# Makes the Debian package of a build and asks lintian about it: the test
# passes when lintian reports no error and no warning.
#
#   packaging/check-package.sh BUILD-DIRECTORY
set -eu
build=$1
if ! command -v lintian >/dev/null 2>&1; then
  echo "lintian is not installed (tools/setup-debian.sh installs it)"
  exit 77
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cpack --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 || {
  cat "$out/cpack.log"
  exit 1
}
# What the package must hold besides the programs.
contents=$(dpkg-deb -c "$out"/*.deb)
for path in \
  ./usr/share/bash-completion/completions/vilkkula-cli \
  ./usr/share/zsh/vendor-completions/_vilkkula-cli \
  ./usr/share/fish/vendor_completions.d/vilkkula-cli.fish \
  ./usr/share/vilkkula/translations/vilkkula-cli_fi.qm \
  ./usr/share/man/man1/vilkkula.1.gz \
  ./usr/share/man/man1/vilkkula-cli.1.gz \
  ./usr/share/man/fi/man1/vilkkula.1.gz \
  ./usr/share/man/fi/man1/vilkkula-cli.1.gz; do
  if ! printf '%s\n' "$contents" | grep -q " $path\$"; then
    echo "missing from the package: $path"
    exit 1
  fi
done
# Informational tags are shown but pass.
lintian --fail-on error,warning --display-info "$out"/*.deb
