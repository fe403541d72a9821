# WebKitGTK for the page's view process, GTK 3 API: "4.0" (libsoup 2) where it is installed,
# else "4.1" (libsoup 3), which newer Debian releases ship in its place. Both offer the same
# WebKit calls to the view. VELLORA_WEBKIT_API names the chosen version; set it on the command
# line to pick one. Defines:
#   VELLORA_WEBKIT_API                the API version, "4.0" or "4.1"
#   VELLORA_WEBKIT_MODULE             its pkg-config module, webkit2gtk-<version>
#   VELLORA_WEBKIT_EXTENSION_MODULE   the matching web process extension module,
#                                     webkit2gtk-web-extension-<version>
set(VELLORA_WEBKIT_API "" CACHE STRING "WebKitGTK API version for the view: 4.0 or 4.1 (empty: whichever is installed, 4.0 first)")

if(NOT VELLORA_WEBKIT_API)
    foreach(version 4.0 4.1)
        pkg_check_modules(VELLORA_WEBKIT_PROBE QUIET webkit2gtk-${version})
        if(VELLORA_WEBKIT_PROBE_FOUND)
            set(VELLORA_WEBKIT_API ${version} CACHE STRING "" FORCE)
            break()
        endif()
    endforeach()
    if(NOT VELLORA_WEBKIT_API)
        message(FATAL_ERROR "Neither webkit2gtk-4.0 nor webkit2gtk-4.1 was found by pkg-config: "
                            "run scripts/install-deps.sh (libwebkit2gtk-4.0-dev or libwebkit2gtk-4.1-dev).")
    endif()
endif()

set(VELLORA_WEBKIT_MODULE webkit2gtk-${VELLORA_WEBKIT_API})
set(VELLORA_WEBKIT_EXTENSION_MODULE webkit2gtk-web-extension-${VELLORA_WEBKIT_API})
message(STATUS "WebKitGTK for the view: ${VELLORA_WEBKIT_MODULE}")
