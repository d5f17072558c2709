# sdkinstall.sh: the client library as an application gets it. Sourced
# after netlab.sh and service.sh, not run.
#
#   sdk_program BUILD SOURCE  installs the library and its header from the
#                             build folder BUILD (its "sdk" install
#                             component) into a folder of the lab's own and
#                             compiles the C program SOURCE (a file under
#                             tests/sdkclient/) against that copy alone;
#                             sets SDK_PROGRAM to the program built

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
