#pragma once

// The client's console input on each platform; output goes through platform/console.h.
#include <string>
#include <vector>

#include "common/error.h"

namespace halvorn::pmctl {

// The command-line arguments after the program path, in UTF-8 (Windows: from the wide command
// line, so that no character outside the ANSI code page is lost).
std::vector<std::string> Arguments(int argc, char** argv);

// All of standard input (a console's text in UTF-8).
Result<std::string> ReadStdin();

// The first line of standard input without its line break, not echoed when standard input is a
// terminal. An input that ends before holding a single character is an error.
Result<std::string> ReadSecretLine();

}  // namespace halvorn::pmctl
