#!/usr/bin/env bash
# wine's 64-bit loader, started with the same address space every time; takes what
# the loader takes: wine64.sh PROGRAM.exe [ARGS...], wine64.sh wineboot, ...
#
# Debian's wine comes without wine's preloader, the part that keeps the addresses a
# Windows process needs free before Linux maps anything. The loader sits at
# 0x7d000000, and with address randomisation Linux starts its heap (brk) anywhere in
# the GiB above it. When that heap covers 0x7ffe0000, the page of every Windows
# process's shared user data, the program ends before its first instruction: status
# 1, no output, and only "err:virtual:virtual_alloc_first_teb wine: failed to map the
# shared user data: c0000018" with wine's error messages on: 7 of 46,000 starts of a
# test program. Without randomisation the heap starts right after the loader, 48 MiB
# below that page. Whatever wine starts from here (its services, conhost) inherits
# this.
#
# The 64-bit loader itself: Debian's /usr/bin/wine says on each run that the 32-bit
# wine is missing.
loader=/usr/lib/wine/wine64
[[ -x $loader ]] || loader=$(command -v wine64 || command -v wine)
exec setarch -R "$loader" "$@"
