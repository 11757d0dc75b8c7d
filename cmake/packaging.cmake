# Linux installation: one prefix holds the updater and the install tool that
# it starts from beside itself; the polkit action naming that tool goes where
# polkit reads actions. `cpack -G DEB` packs the same layout.
if(WIN32 OR APPLE)
  return()
endif()

if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "/opt/zev-wallet" CACHE PATH "Install prefix: the wallet directory" FORCE)
endif()
set(ZEV_POLKIT_ACTIONS_DIR "/usr/share/polkit-1/actions"
    CACHE PATH "Where polkit reads action files")

# Checked when installing, so that cmake --install and cpack both stop.
if(ZEV_UPDATE_PUBLIC_KEYS_TEXT STREQUAL "")
  install(CODE "message(FATAL_ERROR \"This is an unsigned development build \
(ZEV_UNSIGNED_DEVELOPMENT_BUILD): its install tool would install unsigned updates as root. \
Configure with -DZEV_UPDATE_PUBLIC_KEYS=<the vendor's public keys> to install or package it.\")")
endif()
install(TARGETS ZEVUpdate ZEVUpTool RUNTIME DESTINATION .)

# The action names the tool by its installed path, which is known only at
# install time (cmake --install --prefix, or CPack's staging install).
set(zev_policy_in ${PROJECT_SOURCE_DIR}/resources/org.zevcoin.wallet.update.policy.in)
install(CODE "
  set(ZEV_INSTALLED_TOOL \"\${CMAKE_INSTALL_PREFIX}/ZEVUpTool.exe\")
  set(zev_policy \"\$ENV{DESTDIR}${ZEV_POLKIT_ACTIONS_DIR}/org.zevcoin.wallet.update.policy\")
  message(STATUS \"Installing: \${zev_policy}\")
  configure_file(\"${zev_policy_in}\" \"\${zev_policy}\" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${zev_policy}\")
")

# What Debian expects beside any package: its copyright, its changelog
# (compressed, without a time stamp so builds stay the same) and the lintian
# overrides for a vendor's directory under /opt.
set(zev_doc_dir /usr/share/doc/zev-wallet-updater)
configure_file(${PROJECT_SOURCE_DIR}/resources/debian/changelog.in
    ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog @ONLY)
find_program(ZEV_GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz
    COMMAND ${ZEV_GZIP} -9nf ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog -c
        > ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz
    DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog
    VERBATIM)
add_custom_target(zev_package_docs ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz)
install(FILES ${PROJECT_SOURCE_DIR}/resources/debian/copyright
              ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz
        DESTINATION ${zev_doc_dir})
install(FILES ${PROJECT_SOURCE_DIR}/resources/debian/lintian-overrides
        DESTINATION /usr/share/lintian/overrides RENAME zev-wallet-updater)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zev-wallet-updater)
set(CPACK_PACKAGE_VENDOR ZEV)
set(CPACK_PACKAGE_CONTACT "ZEV wallet team <wallet@zevcoin.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Keeps the ZEV desktop wallet up to date")
set(CPACK_PACKAGE_DESCRIPTION
    "ZEVUpdate checks the update server for a newer wallet release, downloads and\nverifies it, and installs it through ZEVUpTool, which pkexec starts with the\nrights of an administrator once polkit allows it.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(ZEV_PACKAGE_PREFIX "/opt/zev-wallet" CACHE PATH "The wallet directory the .deb installs into")
set(CPACK_PACKAGING_INSTALL_PREFIX ${ZEV_PACKAGE_PREFIX})
set(CPACK_INSTALL_PREFIX ${ZEV_PACKAGE_PREFIX})
# The action file lies outside the prefix.
set(CPACK_SET_DESTDIR ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "pkexec")
# Packed as built: they were stripped when linked (zev_ship_stripped), and
# the updater carries the same tool bytes as the package.
set(CPACK_STRIP_FILES OFF)
include(CPack)
