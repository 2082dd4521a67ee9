// Names of files that the program makes in the working directory. Pure functions,
// safe from any thread.
#pragma once

#include <string>

namespace hoistr::platform {

// The name as Windows needs it to be one regular file in the working directory.
// Each character that Windows forbids in a name (< > : " / \ | ? * and the
// control characters) becomes '_', and so does a dot or space at the end (Windows
// would drop it). A name whose stem (what comes before its first dot, less the
// spaces at its end) is a device name in any case (CON, CONIN$, CONOUT$, PRN,
// AUX, NUL, COM0 to COM9, LPT0 to LPT9, and COM and LPT with a superscript 1, 2
// or 3) gets '_' in
// front: Windows would open the device instead. Every other name is kept, so the
// same name gives the same file in every run.
std::string windowsRegularFileName(std::string name);

// The name as this system needs it: windowsRegularFileName on Windows, the name
// itself elsewhere.
std::string regularFileName(std::string name);

}  // namespace hoistr::platform
