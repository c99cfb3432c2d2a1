# Installing the keyer like a Linux desktop program, and its Debian package.
#
#   cmake --install <build> --prefix /usr/local    the program, menu entry, icons, metainfo,
#                                                   manual page, copyright file, changelog
#   (cd <build> && cpack -G DEB)                    marlivox_<version>_<arch>.deb
#
# The menu entry starts the keyer in ${XDG_CONFIG_HOME:-$HOME/.config}/marlivox
# (made when missing) through `sh -c`, so "marlivox.cnf" of a menu start lives
# there and not in the home folder; from a terminal the keyer keeps using the
# working directory. No launcher script is needed, and lintian knows `sh` as
# the command of an entry.
#
# The AppStream id org.marlivox.Marlivox follows the reverse-DNS rule without a
# domain of our own behind it; the desktop entry keeps the plain name
# marlivox.desktop, tied to the id by the <launchable> element.

include(GNUInstallDirs)

set(MARLIVOX_APPSTREAM_ID org.marlivox.Marlivox)

# marlivox, which the user starts, and the window it starts in its place,
# which nobody starts by name (so not on the PATH).
install(TARGETS marlivox RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS marlivox-window RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/marlivox)
# The PTT guard program, which the keyer finds from its own place.
install(TARGETS marlivox-ptt-guard RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/marlivox)
# A stripped install (`cmake --install --strip`, and cpack) also drops the
# compiler's notes, as Debian's own packages do.
foreach(program ${CMAKE_INSTALL_BINDIR}/marlivox ${CMAKE_INSTALL_LIBEXECDIR}/marlivox/marlivox-window
                ${CMAKE_INSTALL_LIBEXECDIR}/marlivox/marlivox-ptt-guard)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${program}\")
    endif()")
endforeach()

# The beacon: a systemd user unit that keys a Run without a window, from the
# settings and options of its own folder (see README.md, "Running as a
# beacon"). Where systemd looks for the units that packages ship for users.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/marlivox-beacon.service
        DESTINATION lib/systemd/user)

install(FILES ${CMAKE_SOURCE_DIR}/packaging/marlivox.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/${MARLIVOX_APPSTREAM_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# The manual page and the Debian changelog, compressed as Debian wants them
# (gzip at its best, without a name or time stamp, so every install gives the
# same bytes). They are compressed while installing, so an install or a cpack
# needs no build target beyond the program.
function(marlivox_install_gzipped source destination)
  get_filename_component(name ${source} NAME)
  install(CODE "
    set(dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}\")
    message(STATUS \"Installing: \${dir}/${name}.gz\")
    file(MAKE_DIRECTORY \"\${dir}\")
    execute_process(COMMAND gzip -9n -c \"${source}\"
                    OUTPUT_FILE \"\${dir}/${name}.gz\" RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR \"gzip ${source}: \${failed}\")
    endif()
    file(CHMOD \"\${dir}/${name}.gz\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)")
endfunction()
marlivox_install_gzipped(${CMAKE_SOURCE_DIR}/packaging/marlivox.1 ${CMAKE_INSTALL_MANDIR}/man1)
# Debian's place for the licence and the changelog of a package (a version
# without a Debian revision makes it a native package: "changelog.gz").
marlivox_install_gzipped(${CMAKE_SOURCE_DIR}/packaging/changelog
                         ${CMAKE_INSTALL_DATADIR}/doc/marlivox)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/marlivox)

# The icon in the hicolor theme: the four drawn sizes, and the drawing itself
# as the scalable one when it is there.
set(MARLIVOX_ICON_DIR ${CMAKE_SOURCE_DIR}/resources)
foreach(size 16 24 32 64)
  set(icon ${MARLIVOX_ICON_DIR}/icon_${size}.png)
  if(EXISTS ${icon})
    install(FILES ${icon}
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
            RENAME marlivox.png)
  else()
    message(WARNING "The ${size} px application icon ${icon} is missing: it will not be installed")
  endif()
endforeach()
if(EXISTS ${MARLIVOX_ICON_DIR}/icon.svg)
  install(FILES ${MARLIVOX_ICON_DIR}/icon.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
          RENAME marlivox.svg)
endif()

# ---- The Debian package ------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME marlivox)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The MARLIVOX developers")
# The project has no domain of its own; lintian wants a real-looking address
# (a host with a dot), and example.org is reserved for exactly this.
set(CPACK_PACKAGE_CONTACT "MARLIVOX developers <marlivox@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Morse-code keyer for the desktop, Swedish user interface")
set(CPACK_PACKAGE_DESCRIPTION
"MARLIVOX keys a text message as audible Morse code on the default sound
output (PipeWire, PulseAudio or ALSA, through SDL2), optionally after a
steady carrier tone, once or a chosen number of times with a pause after each
transmission. The window is in Swedish; the settings live in the file
marlivox.cnf in the directory the keyer is started from, or in
~/.config/marlivox when it is started from the desktop menu.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION hamradio)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
# The shared libraries the program links (Qt 6, SDL2, X11, the C++ runtime)
# give the Debian package names through dpkg-shlibdeps where it is installed
# (package dpkg-dev); otherwise the same packages are named by hand. Qt loads
# its X11 platform plugin at run time, so that package is named either way.
find_program(MARLIVOX_DPKG_SHLIBDEPS dpkg-shlibdeps)
set(MARLIVOX_RUNTIME_PLUGINS "qt6-qpa-plugins")
if(MARLIVOX_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${MARLIVOX_RUNTIME_PLUGINS}")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
      "libc6, libstdc++6, libgcc-s1, libqt6core6, libqt6gui6, libqt6widgets6, libsdl2-2.0-0, libx11-6, ${MARLIVOX_RUNTIME_PLUGINS}")
endif()
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-dejavu-core")

include(CPack)
