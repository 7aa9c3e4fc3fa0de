# System libraries of the stack, found once for every package.
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
find_package(nlohmann_json 3 REQUIRED)
find_package(ICU 72 REQUIRED COMPONENTS uc i18n)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
# The Nostr curve of private internet (shell/internet_curve).
pkg_check_modules(SECP256K1 REQUIRED IMPORTED_TARGET libsecp256k1)
find_package(spdlog 1.10 REQUIRED)
# Raw DEFLATE for the received compressed Bitchat payloads.
find_package(ZLIB REQUIRED)
# The offline web client's archive, served by the LAN hosts.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
if(ULVOX_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
# Qt and QCoro for the transport layers and above.
# Gui and Concurrent serve picture re-encoding on background workers only;
# Qml serves the catalogue's singleton.
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Network WebSockets Gui Concurrent Qml)
find_package(QCoro6 0.8 REQUIRED COMPONENTS Core Network WebSockets)
# The Linux shell reads the power supply from UPower over D-Bus.
find_package(Qt6 6.4 REQUIRED COMPONENTS DBus)
find_package(QCoro6 0.8 REQUIRED COMPONENTS DBus)
