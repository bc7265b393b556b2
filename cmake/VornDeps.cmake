# Third-party libraries, all from the distribution's -dev packages (scripts/setup.sh installs them).
find_package(Threads REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto SSL)
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(CRYPTOPP REQUIRED IMPORTED_TARGET libcrypto++)

set(VORN_DEP_LIBS CURL::libcurl OpenSSL::Crypto ZLIB::ZLIB PkgConfig::CRYPTOPP Threads::Threads)
