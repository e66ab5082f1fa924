# What the AppImage needs of the host, stated once: the runtime's
# --appimage-help prints it, the README and docs/deploying.md say it, and
# the packaging checks fail when an ELF in the image needs newer symbol
# versions (GLIBC_x, GLIBCXX_x) than these. They follow the build machine,
# Debian 12: its libfido2 needs glibc 2.36 (arc4random_buf).
set(TAVRO_APPIMAGE_GLIBC_FLOOR 2.36)
# GCC 12's libstdc++ is GLIBCXX_3.4.30.
set(TAVRO_APPIMAGE_GCC_FLOOR 12)
set(TAVRO_APPIMAGE_GLIBCXX_FLOOR 3.4.30)
