# Sourced by the scripts that run Windows binaries: a throwaway 64-bit prefix
# in the build tree, quiet, without the Mono and Gecko installers.
# Needs ZEQ_BUILD_DIR.
export WINEPREFIX="${ZEQ_BUILD_DIR:?}/wine-prefix"
export WINEARCH=win64
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
zeq_wine_ready() {
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "wine: creating the test prefix $WINEPREFIX"
    wineboot -i >/dev/null 2>&1 || true
    wineserver -w
  fi
  [ -f "$WINEPREFIX/system.reg" ]
}
