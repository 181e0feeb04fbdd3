# The installation's layout: `cmake --install BUILD` lays out under the prefix (by default
# /opt/tamsider, where the privileged helper expects its clients) what scripts/package puts into
# the Debian package:
#
#   bin/vodu                        the service
#   bin/tamsctl, bin/bin/{tamsctl,tams}   the command-line tool under both names
#   bin/Tamsider Helper (UI)        the notification helper
#   bin/tams-vmaccel                the accelerator probe for scripts
#   bin/tamsider-privhelper(.sig)   the privileged helper as `pkexec ... install` and the update
#                                   route take it, with its detached signature
#   bin/xbin/                       the container tools host setup links onto the user's PATH
#   lib/docker-compose/             docker-compose's modules, when xbin holds Debian's
#   Resources/assets/release/amd64/ the guest, when the build was given one
#   share/doc/PACKAGE/copyright     the licences of the unpacked tools
#
# and the desktop entry, the icon and the polkit action of the helper's installation under
# /usr/share for the /opt/tamsider prefix (under the prefix's share/ for any other).
#
#   -DTAMS_XBIN_DIR=DIR         the tools unpacked by scripts/xbin DIR; without it, xbin/ holds
#                               links to the host's own docker, docker-compose and kubectl,
#                               where they are installed
#   -DTAMS_GUEST_ASSETS_DIR=DIR an assets directory of assets/build-guest.sh (its links are
#                               followed)
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /opt/tamsider CACHE PATH "Installation prefix" FORCE)
endif()
set(TAMS_XBIN_DIR "" CACHE PATH "Container tools unpacked by scripts/xbin")
set(TAMS_GUEST_ASSETS_DIR "" CACHE PATH "Guest assets directory made by assets/build-guest.sh")

install(TARGETS vodu tamsctl notifier_helper tams-vmaccel RUNTIME DESTINATION bin)
if(TARGET tamsider)
  install(TARGETS tamsider RUNTIME DESTINATION bin)
endif()
install(CODE "
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/bin\")
  foreach(name tamsctl tams)
    file(CREATE_LINK ../tamsctl \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/bin/\${name}\" SYMBOLIC)
  endforeach()")
# The helper and its signature byte for byte: no strip, no RPATH change, or the signature would
# not hold.
install(PROGRAMS $<TARGET_FILE:tamsider-privhelper> DESTINATION bin)
install(FILES $<TARGET_FILE:tamsider-privhelper>.sig DESTINATION bin)

if(TAMS_XBIN_DIR)
  if(NOT EXISTS ${TAMS_XBIN_DIR}/bin/xbin/docker)
    message(FATAL_ERROR "TAMS_XBIN_DIR ${TAMS_XBIN_DIR} holds no bin/xbin/docker (scripts/xbin)")
  endif()
  foreach(sub bin lib share)
    install(DIRECTORY ${TAMS_XBIN_DIR}/${sub}/ DESTINATION ${sub} USE_SOURCE_PERMISSIONS)
  endforeach()
else()
  install(DIRECTORY DESTINATION bin/xbin)
  foreach(tool docker docker-compose kubectl)
    if(TAMS_XBIN_${tool})
      install(CODE "file(CREATE_LINK \"${TAMS_XBIN_${tool}}\"
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/xbin/${tool}\" SYMBOLIC)")
    endif()
  endforeach()
endif()

if(TAMS_GUEST_ASSETS_DIR)
  set(_tams_assets ${TAMS_GUEST_ASSETS_DIR})
  foreach(f kernel kernel.initrd data.img.tar swap.img.tar rootfs.img)
    if(EXISTS ${_tams_assets}/${f})
      get_filename_component(_tams_real ${_tams_assets}/${f} REALPATH)
      install(FILES ${_tams_real} DESTINATION Resources/assets/release/amd64 RENAME ${f})
    elseif(NOT f STREQUAL "rootfs.img")
      message(FATAL_ERROR "TAMS_GUEST_ASSETS_DIR ${_tams_assets} has no ${f}")
    endif()
  endforeach()
endif()

# Decided when installing, as `cmake --install --prefix` may change the prefix.
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/opt/tamsider\")
    set(_tams_datadir /usr/share)
  else()
    set(_tams_datadir \"\${CMAKE_INSTALL_PREFIX}/share\")
  endif()
  file(INSTALL DESTINATION \"\${_tams_datadir}/applications\" TYPE FILE
       FILES \"${CMAKE_SOURCE_DIR}/packaging/dev.tamsider.app.desktop\")
  file(INSTALL DESTINATION \"\${_tams_datadir}/icons/hicolor/scalable/apps\" TYPE FILE
       FILES \"${CMAKE_SOURCE_DIR}/packaging/dev.tamsider.app.svg\")
  file(INSTALL DESTINATION \"\${_tams_datadir}/polkit-1/actions\" TYPE FILE
       FILES \"${CMAKE_SOURCE_DIR}/packaging/dev.tamsider.privhelper.policy\")")
