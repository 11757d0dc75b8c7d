# The Ed25519 public keys built into the updater and the install tool.
#
# zev_update_keys_text(<out> <keys>): `keys` as a user writes them (base64
# texts separated by blanks, commas or semicolons) becomes one blank-separated
# text for a compile definition; a text that cannot be a key stops the
# configuration, so a mistyped key never builds a program that trusts nothing.
function(zev_update_keys_text out keys)
  string(REGEX REPLACE "[ \t\r\n,;]+" " " normalised "${keys}")
  string(STRIP "${normalised}" normalised)
  if(normalised STREQUAL "")
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  string(REPLACE " " ";" list "${normalised}")
  foreach(key IN LISTS list)
    # 32 bytes in canonical base64: 43 digits, the last with two zero bits, and "=".
    string(LENGTH "${key}" length)
    if(NOT length EQUAL 44 OR NOT key MATCHES "^[A-Za-z0-9+/]+[AEIMQUYcgkosw048]=$")
      message(FATAL_ERROR "ZEV_UPDATE_PUBLIC_KEYS: not a public key made by zev-publish keygen: ${key}")
    endif()
  endforeach()
  set(${out} "${normalised}" PARENT_SCOPE)
endfunction()
