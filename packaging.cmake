# cpack -G DEB: a package that puts tovik.so into the global plugin folder of
# the Wireshark release it was built against, and admits no other release
# (plugins are refused by any other major.minor); with it the TOVIK profile,
# and tovik-load with tovik-run on the PATH. ClickHouse and matplotlib are
# only recommended: the loader also takes a server of the user's, and draws
# only when asked.

install(FILES LICENSE DESTINATION share/doc/tovik-wireshark RENAME copyright
        COMPONENT package EXCLUDE_FROM_ALL)
# A README of the installed use, and the changelog as Debian keeps it (gzipped,
# with no name or time in the header: the same bytes each build).
set(_tovik_changelog "${PROJECT_BINARY_DIR}/changelog.Debian.gz")
add_custom_command(
    OUTPUT "${_tovik_changelog}"
    COMMAND sh -c "gzip -9nc \"$0\" >\"$1\"" "${PROJECT_SOURCE_DIR}/packaging/changelog" "${_tovik_changelog}"
    DEPENDS "${PROJECT_SOURCE_DIR}/packaging/changelog"
    COMMENT "Compressing the changelog"
    VERBATIM)
add_custom_target(changelog ALL DEPENDS "${_tovik_changelog}")
install(FILES packaging/README "${_tovik_changelog}" DESTINATION share/doc/tovik-wireshark
        COMPONENT package EXCLUDE_FROM_ALL)

get_target_property(_tovik_epan_soname epan IMPORTED_SONAME_NONE)
if(NOT _tovik_epan_soname)
    set(_tovik_epan_soname "libwireshark.so.16")
endif()
string(REGEX REPLACE "^lib(.*)\\.so\\.([0-9]+)$" "lib\\1\\2" _tovik_epan_package "${_tovik_epan_soname}")
math(EXPR _tovik_next_minor "${Wireshark_MINOR_VERSION} + 1")
set(_tovik_ws_this "${Wireshark_MAJOR_VERSION}.${Wireshark_MINOR_VERSION}")
set(_tovik_ws_next "${Wireshark_MAJOR_VERSION}.${_tovik_next_minor}~")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tovik-wireshark)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "TOVIK dissector developers")
set(CPACK_PACKAGE_CONTACT "TOVIK dissector developers <tovik-dissector@localhost>")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL package)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_PACKAGE_NAME tovik-wireshark)
set(CPACK_DEBIAN_PACKAGE_PACKAGE_NAME tovik-wireshark)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "${_tovik_epan_package} (>= ${_tovik_ws_this}), ${_tovik_epan_package} (<< ${_tovik_ws_next}), libc6 (>= 2.14), python3, tshark, mount")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "clickhouse-server, clickhouse-client, python3-matplotlib")
# tovik-load --local-cluster starts a ZooKeeper of its own for the replicated tables.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "zookeeper")
set(CPACK_DEBIAN_PACKAGE_ENHANCES "wireshark, tshark")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Decodes TOVIK datagrams on the UDP ports listed in /root/ports: the\n"
    "header, and the GPS, flow, host, Velantor, Ebrin and Navrel extensions\n"
    "of each datagram's extension chain. Wireshark and tshark ${_tovik_ws_this}.x\n"
    "load it from their global plugin folder. tovik-load loads captures into\n"
    "ClickHouse, and tovik-run runs tshark with a port file of your choice.\n"
    "Warning: once it is installed, Wireshark and tshark read /root/ports at\n"
    "every start, and a user who cannot read that file (by default anyone but\n"
    "root) sees the program end at start-up, whatever the capture. Create the\n"
    "file, and make it and /root readable to those users, before installing.")
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION ${CPACK_DEBIAN_PACKAGE_DESCRIPTION})
# Installing says what /root/ports is while it is missing, in apt's output.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${PROJECT_SOURCE_DIR}/packaging/postinst")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "TOVIK dissector plugin for Wireshark ${_tovik_ws_this}")

include(CPack)
