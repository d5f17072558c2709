# sdkinstall.sh: the client library as an application gets it. Sourced
# after netlab.sh and service.sh, not run.
#
#   sdk_program BUILD SOURCE  installs the library and its header from the
#                             build folder BUILD (its "sdk" install
#                             component) into a folder of the lab's own and
#                             compiles the C program SOURCE (a file under
#                             tests/sdkclient/) against that copy alone;
#                             sets SDK_PROGRAM to the program built
#   sdk_lab_start SOURCE [DATA]
#                             the lab every library test runs in: checks
#                             for a compiler, finds the programs, builds
#                             SOURCE with sdk_program in the lab of
#                             service_lab_up, then starts `kelvaron`
#                             (data folder $LAB_DIR/DATA when given),
#                             logged out, and waits until it has
#                             found its network (before that a login is
#                             refused, as it would be for any client)

sdk_program() {
  local build="$1" source="$2" prefix="$LAB_DIR/sdk-install" sanitize=() deps
  cmake --install "$build" --prefix "$prefix" --component sdk >"$LAB_DIR/install.log" 2>&1 ||
    lab_fail "install of the library: $(tail -3 "$LAB_DIR/install.log")"
  [ -f "$prefix/include/kelvaron/kelvaron_sdk.h" ] && [ -e "$prefix/lib/libkelvaron_sdk.so" ] ||
    lab_fail "the install lacks the header or the library"
  # A library built with sanitizers needs their runtime in the program.
  deps="$(ldd "$prefix/lib/libkelvaron_sdk.so")"
  [[ $deps == *libasan* ]] && sanitize=(-fsanitize=address,undefined)
  [[ $deps == *libtsan* ]] && sanitize=(-fsanitize=thread)
  SDK_PROGRAM="$LAB_DIR/$(basename "$source" .c)"
  cc -std=c11 -Wall -Werror "${sanitize[@]}" -I"$prefix/include" -o "$SDK_PROGRAM" "$source" \
    -L"$prefix/lib" -lkelvaron_sdk -Wl,-rpath,"$prefix/lib" >"$LAB_DIR/cc.log" 2>&1 ||
    lab_fail "the program does not build against the installed library: $(tail -5 "$LAB_DIR/cc.log")"
}

# The user the lab's fake service knows, and a short retry limit so a
# refused attempt is tried again within the test's time.
USER_NAME="user@example.com"
USER_PASSWORD="correct horse"
MAXIMUM_RETRY=2

sdk_lab_start() {
  command -v cc >/dev/null || lab_skip "no C compiler"
  command -v unshare >/dev/null || lab_skip "no unshare"
  KELVARON="$(program KELVARON app kelvaron)"
  FAKESERVICE="$(program FAKESERVICE tests/fakeservice fakeservice)"
  LEGACYLOGIN="$(program LEGACYLOGIN tests/e2e legacylogin)"
  local build="${SDK_BUILD_DIR:-$(dirname "$(dirname "$KELVARON")")}"
  service_lab_up
  sdk_program "$build" "$1"
  [ -n "${2:-}" ] && KV_DATA="$LAB_DIR/$2"
  write_settings_without_login "$SERVICE_PORT"
  start_service 1
  wait_log "default network {" 1 60
}
