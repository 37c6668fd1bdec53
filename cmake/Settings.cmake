# Build settings: fixed when the program is built, never read at run time.
set(ZL_SERVICE_ORIGIN "https://app.zephlane.io" CACHE STRING "Service origin (https, no trailing slash)")
set(ZL_APP_ID "io.zephlane.desktop" CACHE STRING "Application identifier")
set(ZL_APP_VERSION "${PROJECT_VERSION}" CACHE STRING "Application version; empty or \"dev\" marks a development build")
set(ZL_TUNNEL_DOMAIN "zephlane.io" CACHE STRING "Domain under which the service publishes tunnels")
set(ZL_SUPPORT_EMAIL "support@zephlane.io" CACHE STRING "Support e-mail address")
set(ZL_TRUSTED_CA_FILE "" CACHE FILEPATH "PEM file of trusted CAs for the service; empty uses the system's roots")

configure_file(${PROJECT_SOURCE_DIR}/cmake/build_settings.h.in
               ${PROJECT_BINARY_DIR}/generated/zephlane/build_settings.h @ONLY)
add_library(zl_build_settings INTERFACE)
target_include_directories(zl_build_settings INTERFACE ${PROJECT_BINARY_DIR}/generated)
