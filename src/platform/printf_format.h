// HOISTR_PRINTF_FORMAT marks a printf-style function, so that the compiler checks
// the arguments of its calls against the format. The program formats by the C99
// rules everywhere (%zu, %lld); under mingw-w64 "printf" would check Microsoft's
// older rules instead, and "gnu_printf" checks the ones in force there.
#pragma once

#if defined(__MINGW32__)
#define HOISTR_PRINTF_FORMAT(formatIndex, firstArgument) \
  __attribute__((format(gnu_printf, formatIndex, firstArgument)))
#else
#define HOISTR_PRINTF_FORMAT(formatIndex, firstArgument) \
  __attribute__((format(printf, formatIndex, firstArgument)))
#endif
