# Part of the install (packaging/CMakeLists.txt sets the DS_* names): writes the service and the
# manual page for the prefix being installed to, compresses the manual page and the changelog as
# Debian has them (gzip -9n: no name, no time stamp), and installs the three.
set(prefix "${CMAKE_INSTALL_PREFIX}")
set(VERSION "${DS_VERSION}")
set(BINDIR "${prefix}/${DS_BIN_DIR}")
set(UNITDIR "${prefix}/${DS_UNIT_DIR}")
set(SYSUSERSDIR "${prefix}/${DS_SYSUSERS_DIR}")
set(TMPFILESDIR "${prefix}/${DS_TMPFILES_DIR}")
set(PKGDATADIR "${prefix}/${DS_PKGDATA_DIR}")

file(MAKE_DIRECTORY "${DS_STAGE_DIR}")
configure_file("${DS_SOURCE_DIR}/systemd/backfill-mint-accounts.service.in"
               "${DS_STAGE_DIR}/backfill-mint-accounts.service" @ONLY)
configure_file("${DS_SOURCE_DIR}/backfill_mint_accounts.1.in" "${DS_STAGE_DIR}/backfill_mint_accounts.1" @ONLY)

function(ds_gzip source target)
  execute_process(COMMAND "${DS_GZIP}" -9 -n -c "${source}" OUTPUT_FILE "${target}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip could not compress ${source}: ${status}")
  endif()
endfunction()
ds_gzip("${DS_STAGE_DIR}/backfill_mint_accounts.1" "${DS_STAGE_DIR}/backfill_mint_accounts.1.gz")
ds_gzip("${DS_SOURCE_DIR}/debian/changelog" "${DS_STAGE_DIR}/changelog.gz")

file(INSTALL DESTINATION "${UNITDIR}" TYPE FILE FILES "${DS_STAGE_DIR}/backfill-mint-accounts.service")
file(INSTALL DESTINATION "${prefix}/${DS_MAN_DIR}/man1" TYPE FILE FILES "${DS_STAGE_DIR}/backfill_mint_accounts.1.gz")
file(INSTALL DESTINATION "${prefix}/${DS_PKGDOC_DIR}" TYPE FILE FILES "${DS_STAGE_DIR}/changelog.gz")
