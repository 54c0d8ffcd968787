# Runs at install time (see CMakeLists.txt): writes the systemd user unit and the two desktop
# entries with the installed programs' paths, and installs them.

set(bin "${CMAKE_INSTALL_PREFIX}/${VEL_INSTALL_BINDIR}")
set(data "${CMAKE_INSTALL_PREFIX}/${VEL_INSTALL_DATADIR}")

# A path as a desktop entry's Exec and a unit's ExecStart take it: quoted when it holds a space.
function(vel_exec_path out path)
  if(path MATCHES "[ \t\"]")
    string(REPLACE "\"" "\\\"" path "${path}")
    set(path "\"${path}\"")
  endif()
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

# Writes `template` with the paths above and installs it as `name` in `destination`.
function(vel_install_entry template name destination)
  string(REGEX REPLACE "\\.in$" "" written "${template}")
  configure_file("${VEL_INSTALL_TEMPLATES}/${template}" "${VEL_INSTALL_SCRATCH}/${written}" @ONLY)
  file(INSTALL DESTINATION "${destination}" TYPE FILE RENAME "${name}" FILES "${VEL_INSTALL_SCRATCH}/${written}")
endfunction()

vel_exec_path(VEL_EXEC_VELATRAD "${bin}/velatrad")
vel_install_entry(velatrad.service.in velatrad.service "${data}/systemd/user")

if(VEL_INSTALL_WITH_UI)
  vel_exec_path(VEL_EXEC_UI "${bin}/velatra-ui")
  vel_install_entry(velatra.desktop.in velatra.desktop "${data}/applications")

  set(autostart "${VEL_INSTALL_AUTOSTART}")
  if(autostart STREQUAL "")
    if(CMAKE_INSTALL_PREFIX STREQUAL "/usr" OR CMAKE_INSTALL_PREFIX STREQUAL "/usr/local")
      set(autostart "/etc/xdg/autostart")
    elseif(DEFINED ENV{HOME} AND CMAKE_INSTALL_PREFIX STREQUAL "$ENV{HOME}/.local")
      set(autostart "$ENV{HOME}/.config/autostart")
      if(DEFINED ENV{XDG_CONFIG_HOME} AND NOT "$ENV{XDG_CONFIG_HOME}" STREQUAL "")
        set(autostart "$ENV{XDG_CONFIG_HOME}/autostart")
      endif()
    else()
      set(autostart "${CMAKE_INSTALL_PREFIX}/etc/xdg/autostart")
    endif()
  endif()
  vel_install_entry(velatra-autostart.desktop.in velatra.desktop "${autostart}")
endif()
